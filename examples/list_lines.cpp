// libstatprobe from C++, through its CMake package (see CMakeLists.txt
// here): runs a command without a shell and collects its output lines,
// however long, then resolves an IPv4 address.
//
//   list_lines '/bin/echo one two three'
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <statprobe/inet_address.h>
#include <statprobe/line_input.h>
#include <statprobe/spawn_pipe.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

// The command's output lines, LF removed; false if it could not be run.
bool command_lines(const char *command, std::vector<std::string> &lines)
{
    pid_t pid;
    FILE *out = spawn_pipe(command, "r", environ, &pid);
    if (out == nullptr)
        return false;
    char *buf = nullptr;
    int size = 64;
    int n;
    while ((n = fetch_line_timed_grow(out, &buf, &size, 10, LINE_CRLF_TO_LF)) > 0)
        lines.emplace_back(buf, buf[n - 1] == '\n' ? n - 1 : n);
    free(buf);
    fclose(out);
    int status;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           n == LINE_EOF;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: list_lines COMMAND\n");
        return 1;
    }
    std::vector<std::string> lines;
    if (!command_lines(argv[1], lines)) {
        fprintf(stderr, "list_lines: '%s' failed\n", argv[1]);
        return 1;
    }
    for (size_t i = 0; i < lines.size(); i++)
        printf("%zu: %s\n", i + 1, lines[i].c_str());

    struct sockaddr_in addr = {};
    if (make_inet_address(&addr, "127.1", 7150) == 0)
        return 1;
    char text[INET_ADDRSTRLEN];
    printf("127.1 port 7150 is %s:%u\n", inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text),
           ntohs(addr.sin_port));
    return 0;
}
