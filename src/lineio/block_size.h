// The growing read's block size arithmetic, apart so that its limits can be
// checked without blocks of that size.
#ifndef STATPROBE_LINEIO_BLOCK_SIZE_H
#define STATPROBE_LINEIO_BLOCK_SIZE_H

#include <climits>

// size + step, or -1 when that would pass INT_MAX, the largest size that an
// int *sizep can describe.  Both are positive.
static inline int grown_block_size(int size, int step)
{
    if (size > INT_MAX - step)
        return -1;
    return size + step;
}

#endif
