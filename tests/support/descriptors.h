// The descriptors open in this process.
#ifndef STATPROBE_TEST_DESCRIPTORS_H
#define STATPROBE_TEST_DESCRIPTORS_H

#include <string>
#include <vector>

// Ascending, from /proc/self/fd, without the descriptor of the listing.
std::vector<int> open_descriptors();

// The same as "0 1 2 ...", for comparisons that print well.
std::string open_descriptors_text();

// The two descriptors that the next pipe will get, in a single thread.
std::vector<int> next_pipe_ends();

#endif
