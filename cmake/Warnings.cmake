add_library(tallowbay_warnings INTERFACE)
target_compile_options(tallowbay_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                       -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(TALLOWBAY_WARNINGS_AS_ERRORS)
  target_compile_options(tallowbay_warnings INTERFACE -Werror)
endif()
target_compile_definitions(tallowbay_warnings INTERFACE QT_NO_CAST_FROM_BYTEARRAY
                           QT_NO_URL_CAST_FROM_STRING QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
