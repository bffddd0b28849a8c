// Temporary files and directories in $TMPDIR (/tmp where it is unset or
// empty), removed when the object goes.
#ifndef STATPROBE_TEST_TEMP_FILES_H
#define STATPROBE_TEST_TEMP_FILES_H

#include <string>
#include <sys/types.h>

// A file holding the given bytes.
class TempFile {
public:
    explicit TempFile(const std::string &bytes = "");
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const std::string &path() const { return path_; }
    // The whole file as it is now.
    std::string contents() const;

private:
    std::string path_;
};

// A fresh directory with the given mode, removed with what is in it
// (one level: files and symbolic links); in parent when one is given.
class TempDir {
public:
    explicit TempDir(mode_t mode = 0700, const std::string &parent = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // A copy of the file at from, named name in this directory, with mode;
    // returns its path.
    std::string copy_in(const std::string &from, const std::string &name, mode_t mode) const;

private:
    std::string path_;
};

#endif
