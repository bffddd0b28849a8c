#include "temp_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A template for mkstemp and mkdtemp in parent, or else in $TMPDIR, or in
// /tmp where that is unset or empty.
std::string temp_template(const std::string &parent = "")
{
    const char *dir = getenv("TMPDIR");
    std::string in = !parent.empty() ? parent : dir != nullptr && *dir != '\0' ? dir : "/tmp";
    return in + "/statprobe_test.XXXXXX";
}

}  // namespace

TempFile::TempFile(const std::string &bytes) : path_(temp_template())
{
    int fd = mkstemp(path_.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp " + path_ + ": " + strerror(errno));
    close(fd);
    std::ofstream(path_, std::ios::binary) << bytes;
}

TempFile::~TempFile()
{
    unlink(path_.c_str());
}

std::string TempFile::contents() const
{
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempDir::TempDir(mode_t mode, const std::string &parent) : path_(temp_template(parent))
{
    if (mkdtemp(path_.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + path_ + ": " + strerror(errno));
    // mkdtemp makes it 0700; chmod, unlike mkdir, is not narrowed by umask.
    if (chmod(path_.c_str(), mode) != 0) {
        rmdir(path_.c_str());
        throw std::runtime_error(std::string("chmod: ") + strerror(errno));
    }
}

TempDir::~TempDir()
{
    if (DIR *dir = opendir(path_.c_str())) {
        while (dirent *entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlinkat(dirfd(dir), entry->d_name, 0);
        closedir(dir);
    }
    rmdir(path_.c_str());
}

std::string TempDir::copy_in(const std::string &from, const std::string &name, mode_t mode) const
{
    std::string to = path_ + "/" + name;
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        if (!in || !out)
            throw std::runtime_error("cannot copy " + from + " to " + to);
    }
    if (chmod(to.c_str(), mode) != 0)
        throw std::runtime_error("chmod " + to + ": " + strerror(errno));
    return to;
}
