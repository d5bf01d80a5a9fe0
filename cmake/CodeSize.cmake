# The program's own code in the optimised configurations: compiled for size, each function and
# object in a section of its own. The agent idles for days in a tray and runs no hot loops of
# its own (hashing, TLS, unpacking and the signature check run in libraries), so what its code
# costs is the pages it keeps resident and the cache lines each wake-up brings in; -Os makes
# its text about 40 % smaller than -O2. Sanitizer and fuzzing builds keep their own flags.
add_library(tallowbay_code_size INTERFACE)
target_compile_options(tallowbay_code_size INTERFACE
                       "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Os;-ffunction-sections;-fdata-sections>")

# The bundle's executables: the link drops the sections nothing reaches and packs the relative
# relocations (RELR), so that fewer pages are written when the program is loaded.
function(tallowbay_compact_executable target)
  target_link_options(${target} PRIVATE "LINKER:--gc-sections" "LINKER:-z,pack-relative-relocs")
endfunction()
