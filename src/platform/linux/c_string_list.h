#pragma once

#include <QByteArray>
#include <QFile>
#include <QStringList>

#include <vector>

namespace tallowbay {

// A NULL-terminated array of C strings for exec-family calls (argv, envp), owning the bytes
// it points to. Build it before forking: the child only reads it.
class CStringList {
public:
    CStringList() = default;
    // argv of a program: its path in file-name encoding, then the arguments.
    CStringList(const QString& executable, const QStringList& arguments) {
        add(QFile::encodeName(executable));
        for (const QString& a : arguments)
            add(a.toLocal8Bit());
    }
    CStringList(const CStringList&) = delete;
    CStringList& operator=(const CStringList&) = delete;

    void add(QByteArray s) { storage_.push_back(std::move(s)); }

    // The pointer array; valid until the next add.
    char** data() {
        pointers_.clear();
        for (QByteArray& s : storage_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::vector<QByteArray> storage_;
    std::vector<char*> pointers_;
};

} // namespace tallowbay
