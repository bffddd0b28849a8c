// Program run by the launcher tests.  It reports what it was started with:
//   spawn_helper [WORD...]       report on standard output
//   spawn_helper drain PATH      read standard input to its end, then write
//                                the report and the byte count to PATH
//   spawn_helper flood           write to standard output until a write
//                                fails; exit 3 when one does
// The report has one line per item: "arg WORD" for each argument from the
// path on, "env ENTRY" for each environment entry, "fds N..." for the open
// descriptors among 0-1023, "ids" with the real, effective and saved user and
// group ids, and "groups G..." with the supplementary groups.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <unistd.h>

namespace {

// Taken before the helper opens anything of its own.
std::string open_descriptors()
{
    std::string fds = "fds";
    for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            fds += " " + std::to_string(fd);
    }
    return fds;
}

void write_report(FILE *out, int argc, char **argv, const std::string &fds)
{
    for (int i = 0; i < argc; ++i)
        fprintf(out, "arg %s\n", argv[i]);
    for (char **entry = environ; *entry != nullptr; ++entry)
        fprintf(out, "env %s\n", *entry);
    fprintf(out, "%s\n", fds.c_str());

    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    fprintf(out, "ids %u %u %u %u %u %u\n", ruid, euid, suid, rgid, egid, sgid);
    gid_t groups[256];
    int count = getgroups(256, groups);
    fprintf(out, "groups");
    for (int i = 0; i < count; ++i)
        fprintf(out, " %u", groups[i]);
    fprintf(out, "\n");
}

int drain(int argc, char **argv, const std::string &fds)
{
    long total = 0;
    char buf[4096];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0)
        total += n;
    FILE *out = fopen(argv[2], "w");
    if (out == nullptr)
        return 2;
    write_report(out, argc, argv, fds);
    fprintf(out, "read %ld\n", total);
    return fclose(out) == 0 ? 0 : 2;
}

int flood()
{
    char buf[4096];
    memset(buf, 'x', sizeof buf);
    while (write(STDOUT_FILENO, buf, sizeof buf) > 0) {
    }
    return 3;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string fds = open_descriptors();
    if (argc == 3 && strcmp(argv[1], "drain") == 0)
        return drain(argc, argv, fds);
    if (argc == 2 && strcmp(argv[1], "flood") == 0)
        return flood();
    write_report(stdout, argc, argv, fds);
    return fflush(stdout) == 0 ? 0 : 2;
}
