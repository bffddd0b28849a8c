/*
 * Reads this process's open descriptors out of /proc, as numbers or as text, and finds the pair a
 * new pipe would get by opening one and closing it again.
 */
#include "descriptors.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = static_cast<int>(strtol(entry->d_name, nullptr, 10));
        if (fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string open_descriptors_text()
{
    std::string text;
    for (int fd : open_descriptors())
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

std::vector<int> next_pipe_ends()
{
    int ends[2];
    // The kernel hands out the lowest free numbers, so the closed pair is next in line.
    if (pipe(ends) != 0)
        return {};
    close(ends[0]);
    close(ends[1]);
    return {ends[0], ends[1]};
}
