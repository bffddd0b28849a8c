// statprobe's -o FILE: the file written through a temporary one, whole or
// not at all, across writes that the system cuts short.  This program
// holds the program's own result_output.cpp, linked with --wrap=write: a
// test makes each write take only a few bytes, be interrupted, or fail
// after some have gone.  And the real program under a file-size limit,
// where the system itself cuts the write short and then refuses the rest.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "result_output.h"
#include "status_server.h"
#include "temp_files.h"

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);

namespace {
size_t write_chunk = 0;        // each write takes at most this many bytes, unless 0
int writes_interrupted = 0;    // the next writes fail with EINTR, having written nothing
int writes_before_error = -1;  // after this many more writes, each fails with write_error
int write_error = 0;
int writes_made = 0;
}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count)
{
    ++writes_made;
    if (writes_interrupted > 0) {
        --writes_interrupted;
        errno = EINTR;
        return -1;
    }
    if (writes_before_error == 0) {
        errno = write_error;
        return -1;
    }
    if (writes_before_error > 0)
        --writes_before_error;
    return __real_write(fd, buf, write_chunk > 0 && count > write_chunk ? write_chunk : count);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

void reset_writes()
{
    write_chunk = 0;
    writes_interrupted = 0;
    writes_before_error = -1;
    write_error = 0;
    writes_made = 0;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (const dirent *entry = d != nullptr ? readdir(d) : nullptr)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    if (d != nullptr)
        closedir(d);
    return names;
}

std::string text_of(size_t length)
{
    std::string text;
    for (size_t i = 0; text.size() < length; ++i)
        text += "line " + std::to_string(i) + "\n";
    text.resize(length);
    return text;
}

// Writes cut short, and interrupted, still make the whole text, each part
// once, in order.
TEST(ResultOutput, WritesCutShortMakeTheWholeFile)
{
    TempDir dir;
    const std::string path = dir.path() + "/line.prom";
    const std::string text = text_of(1000);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{999}}) {
        SCOPED_TRACE("at most " + std::to_string(chunk) + " bytes a write");
        reset_writes();
        write_chunk = chunk;
        writes_interrupted = 2;
        EXPECT_TRUE(write_result(path.c_str(), text.c_str(), text.size())) << strerror(errno);
        EXPECT_GT(writes_made, static_cast<int>(text.size() / chunk));
        reset_writes();
        FILE *f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string written(2000, '\0');
        written.resize(fread(written.data(), 1, written.size(), f));
        fclose(f);
        EXPECT_TRUE(written == text) << "the file holds: " << written.substr(0, 80);
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"line.prom"});
    }
}

// A write that fails after others went: false with its errno, the old
// file as it was, and no temporary file left.
TEST(ResultOutput, AFailureAfterAShortWriteLeavesTheOldFile)
{
    TempDir dir;
    const std::string path = dir.path() + "/line.prom";
    const std::string old_text = "old\n";
    FILE *old = fopen(path.c_str(), "w");
    ASSERT_NE(old, nullptr);
    fputs(old_text.c_str(), old);
    fclose(old);
    const std::string text = text_of(1000);
    reset_writes();
    write_chunk = 100;
    writes_before_error = 3;
    write_error = ENOSPC;
    errno = 0;
    EXPECT_FALSE(write_result(path.c_str(), text.c_str(), text.size()));
    int error = errno;
    reset_writes();
    EXPECT_EQ(error, ENOSPC) << strerror(error);
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char kept[64] = {};
    EXPECT_EQ(fread(kept, 1, sizeof kept - 1, f), old_text.size());
    fclose(f);
    EXPECT_EQ(std::string(kept), old_text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"line.prom"});
}

// The real program under a file-size limit smaller than its text (SIGXFSZ
// ignored, as a shell's "ulimit -f" leaves it to a daemon's child): the
// system writes what fits, then refuses the rest (EFBIG).  statprobe says
// so and exits 1, and makes no file.
TEST(ResultOutput, TheProgramUnderAFileSizeLimitMakesNoFile)
{
    TempDir dir;
    const std::string path = dir.path() + "/line.prom";
    StatusServer server({"--answer", "UP main:7\\n", "--lifetime", "10"});
    const std::string port = server.port_text();
    ProcessResult child = run_in_child([&path, &port] {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit small = {200, 200};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
            ADD_FAILURE() << "setrlimit: " << strerror(errno);
            return 1;
        }
        ProcessResult r =
            run_process({STATPROBE_BIN, "-f", "prometheus", "-o", path, "127.0.0.1", port});
        EXPECT_EQ(describe_end(r), "exit 1");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "statprobe: cannot write " + path + ": File too large\n");
        return 0;
    });
    EXPECT_EQ(describe_end(child), "exit 0") << child.err;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(server.next_received(), "STAT\\nQUIT");
}

}  // namespace
