#include "process_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

// The fields of /proc/PID/stat after the command name, which may hold
// spaces and parentheses: fields[0] is field 3, the state.
bool stat_fields(pid_t pid, std::vector<std::string> *fields)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return false;
    char text[1024];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    const char *name_end = strrchr(text, ')');
    if (name_end == nullptr)
        return false;
    fields->clear();
    for (const char *p = name_end + 1; *p != '\0';) {
        while (*p == ' ' || *p == '\n')
            ++p;
        const char *end = p;
        while (*end != ' ' && *end != '\n' && *end != '\0')
            ++end;
        if (end > p)
            fields->emplace_back(p, static_cast<size_t>(end - p));
        p = end;
    }
    return fields->size() > 15;
}

}  // namespace

std::vector<ChildProcess> children_of(pid_t pid)
{
    std::vector<ChildProcess> children;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return children;
    while (const dirent *entry = readdir(dir)) {
        char *end;
        long other = strtol(entry->d_name, &end, 10);
        std::vector<std::string> fields;
        if (*end != '\0' || other <= 0 || !stat_fields(static_cast<pid_t>(other), &fields))
            continue;
        // Field 4, the parent.
        if (strtol(fields[1].c_str(), nullptr, 10) == pid)
            children.push_back({static_cast<pid_t>(other), fields[0][0]});
    }
    closedir(dir);
    std::sort(children.begin(), children.end(),
              [](const ChildProcess &a, const ChildProcess &b) { return a.pid < b.pid; });
    return children;
}

std::vector<pid_t> live_children_of(pid_t pid)
{
    std::vector<pid_t> pids;
    for (const ChildProcess &child : children_of(pid))
        if (child.state != 'Z' && child.state != 'X')
            pids.push_back(child.pid);
    return pids;
}

std::vector<int> descriptors_of(pid_t pid)
{
    std::vector<int> fds;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return fds;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            fds.push_back(static_cast<int>(strtol(entry->d_name, nullptr, 10)));
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string descriptor_target(pid_t pid, int fd)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[256];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

bool cpu_seconds_of(pid_t pid, double *own, double *reaped)
{
    std::vector<std::string> fields;
    if (!stat_fields(pid, &fields))
        return false;
    // utime, stime, cutime, cstime: fields 14 to 17, in clock ticks.
    auto ticks = [&fields](int field) { return strtod(fields[field - 3].c_str(), nullptr); };
    const double per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    *own = (ticks(14) + ticks(15)) / per_second;
    *reaped = (ticks(16) + ticks(17)) / per_second;
    return true;
}
