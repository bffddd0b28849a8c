#include <statprobe/line_input.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <stdio_ext.h>
#include <sys/time.h>
#include <unistd.h>

#include "block_size.h"
#include "c_space.h"
#include "line_input_internal.h"

using statprobe::is_c_space;

namespace {

// Process-wide state of the timeout guard.  There is one alarm timer and one
// SIGALRM action per process, so there is one jump point and one saved
// action too: at most one timed read runs at a time, in a single thread.
// The jump point is set without the signal mask: timeout_arm takes the
// caller's mask itself, in the one system call that also unblocks SIGALRM.
sigjmp_buf timeout_jump;
struct sigaction timeout_saved_action;
sigset_t timeout_saved_mask;

// Set while the growing read allocates or enlarges its block and stores the
// new pointer and size in the caller's variables.  A timeout that fires then
// only marks itself pending; the jump is taken once the block and the
// caller's variables agree again (timeout_release).  The handler reads
// these, hence volatile sig_atomic_t.
volatile sig_atomic_t timeout_held;
volatile sig_atomic_t timeout_pending;

// The SIGALRM handler.  It runs with SIGALRM held off (flags 0), and the
// jump keeps that mask: the jump path puts the caller's mask back.  When it
// defers, it returns and the kernel unblocks SIGALRM on the way out; the
// alarm is one-shot, so nothing fires again before timeout_release takes
// the pending jump.
void timeout_fire(int)
{
    if (timeout_held) {
        timeout_pending = 1;
        return;
    }
    siglongjmp(timeout_jump, 1);
}

// Hold the jump off without a system call.  The fences keep the compiler
// from moving the allocation or the stores to the caller's variables out of
// the held stretch, where the handler could see them half done.
void timeout_hold()
{
    timeout_held = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// End the held stretch, and take the jump now if the alarm fired during it.
// An alarm that fires after timeout_held is cleared jumps by itself.  The
// deferred jump blocks SIGALRM first, as the handler's own jump has it
// blocked: the way out after a jump restores the caller's action before it
// lets SIGALRM through again, so that a second SIGALRM meanwhile waits for
// the caller's action instead of jumping once more and being lost.
void timeout_release()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    timeout_held = 0;
    if (timeout_pending) {
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
        siglongjmp(timeout_jump, 1);
    }
}

// Gives a stream that has no buffer yet the one stdio would give it on its
// first read, so that no read of it allocates while a timeout can jump: a
// jump out of malloc leaves the allocator's state or lock half updated.
// glibc's setvbuf allocates at once for _IOFBF, but also makes the stream
// fully buffered; stdio would have made it line-buffered on a terminal (and
// an input stream that is line-buffered flushes stdout before it reads), or
// when the caller asked for that beforehand: that is put back.  A stream
// that already has its buffer, unbuffered ones included, costs nothing here.
// If the buffer cannot be had, the stream is read unbuffered, as stdio
// itself falls back.  stderr starts unbuffered with no buffer set yet, and
// stdio never allocates one for it.
void stream_ensure_buffer(FILE *stream)
{
    if (__fbufsize(stream) != 0 || stream == stderr)
        return;
    bool line_buffered = __flbf(stream) != 0;
    if (setvbuf(stream, nullptr, _IOFBF, 0) != 0)
        setvbuf(stream, nullptr, _IONBF, 0);
    else if (line_buffered || isatty(fileno(stream)))
        setvbuf(stream, nullptr, _IOLBF, 0);
}

// The process's real-time timer, the one alarm() sets, to milliseconds:
// one system call either way, and a limit that is not whole seconds is
// kept to the millisecond rather than rounded up to the next second.
// 0 cancels it.
void set_real_timer(long long ms)
{
    struct itimerval timer = {};
    timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// Installs timeout_fire, makes SIGALRM deliverable whatever the caller's
// mask, starts the alarm and gives the stream its buffer.  SIGALRM is
// unblocked only once the handler is in place, so that one the caller held
// pending ends the read instead of reaching the caller's action.  The whole
// of it is a held stretch: a jump before the caller's mask is in
// timeout_saved_mask would have no mask to put back, and one inside the
// buffer's allocation would leave the allocator mid-call; so a SIGALRM
// delivered meanwhile (on the unblock, or from an alarm of the caller's just
// before it) jumps at the release.  Nothing here blocks: a read under the
// hold would defer the timeout for as long as it waited.
void timeout_arm(long long ms, FILE *stream)
{
    timeout_pending = 0;
    timeout_hold();
    struct sigaction action = {};
    action.sa_handler = timeout_fire;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &timeout_saved_action);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, &timeout_saved_mask);
    if (ms > 0)
        set_real_timer(ms);
    stream_ensure_buffer(stream);
    timeout_release();
}

// The read's way out.  The alarm is cancelled before the earlier action
// comes back, so that an alarm started by a timed read never reaches the
// caller's handler.  The mask costs a call only when the caller had SIGALRM
// blocked; it is put back before the action, so that no SIGALRM meanwhile
// reaches the caller's action past its own mask.
void timeout_disarm()
{
    set_real_timer(0);
    if (sigismember(&timeout_saved_mask, SIGALRM))
        sigprocmask(SIG_SETMASK, &timeout_saved_mask, nullptr);
    sigaction(SIGALRM, &timeout_saved_action, nullptr);
}

// The way out after the jump, which leaves SIGALRM blocked (as the handler
// ran, or as timeout_release blocked it): the caller's mask goes back in any
// case, and last, once the caller's action is in place again.
void timeout_disarm_after_jump()
{
    set_real_timer(0);
    sigaction(SIGALRM, &timeout_saved_action, nullptr);
    sigprocmask(SIG_SETMASK, &timeout_saved_mask, nullptr);
}

// The stream is read without its lock: the process is single-threaded, and
// a jump out of a locked stdio call would leave the lock taken.  Pushing
// back the character just read only steps the read position back over it:
// it never allocates stdio's pushback area.
void skip_space(FILE *stream)
{
    int c = getc_unlocked(stream);
    while (is_c_space(c))
        c = getc_unlocked(stream);
    ungetc(c, stream);  // does nothing at end of input
}

// Untimed read of one line into buf (size >= 1): a count, LF included,
// LINE_EOF or LINE_TOO_LONG.  On LINE_TOO_LONG, size - 1 characters and NUL
// are stored and the character that stopped the read is pushed back.
int fetch_line(FILE *stream, char *buf, int size)
{
    int count = 0;
    int c = getc_unlocked(stream);
    while (c != EOF && c != '\n' && count < size - 1) {
        buf[count++] = static_cast<char>(c);
        c = getc_unlocked(stream);
    }
    buf[count] = '\0';
    if (c == EOF)
        return LINE_EOF;
    if (count == size - 1) {
        ungetc(c, stream);
        return LINE_TOO_LONG;
    }
    buf[count] = '\n';
    buf[count + 1] = '\0';
    return count + 1;
}

int fold_crlf(char *buf, int count, int flags)
{
    if (count > 1 && (flags & LINE_CRLF_TO_LF) && buf[count - 2] == '\r' &&
        buf[count - 1] == '\n') {
        buf[count - 2] = '\n';
        buf[count - 1] = '\0';
        return count - 1;
    }
    return count;
}

[[noreturn]] void exit_out_of_memory()
{
    static const char message[] = "Out of memory.\n";
    fwrite(message, 1, sizeof message - 1, stderr);
    exit(1);
}

}  // namespace

// Jump territory: from sigsetjmp to timeout_disarm, timeout_fire may land
// here at any instant, passing over every frame in between without clean-up.
// Nothing in that stretch may own a resource or have a destructor, and no
// local that changes after sigsetjmp is read on the jump path, which puts
// back the action and the mask from their process-wide copies.  The
// exceptions to "any instant" are the held stretches: timeout_arm, until
// the caller's mask is taken and the stream has its buffer, and the two
// block helpers below, where the allocator must not be left mid-call (its
// state or lock half updated) and *bufp/*sizep must always describe one
// allocated block.  There a timeout waits until timeout_release.

namespace {

// The first block of the growing read, of step bytes.  An allocation failure
// ends the process while still held, so no jump can cut exit short.
void allocate_block(char **bufp, int step)
{
    timeout_hold();
    char *block = static_cast<char *>(malloc(static_cast<size_t>(step)));
    if (block == nullptr)
        exit_out_of_memory();
    *bufp = block;
    timeout_release();
}

// Enlarges the block by step bytes.  A size that would pass INT_MAX cannot
// be described by *sizep: it counts as exhausted memory, rather than
// wrapping the size and letting the next read run past the block.
void enlarge_block(char **bufp, int *sizep, int step)
{
    timeout_hold();
    int size = grown_block_size(*sizep, step);
    if (size < 0)
        exit_out_of_memory();
    char *block = static_cast<char *>(realloc(*bufp, static_cast<size_t>(size)));
    if (block == nullptr)
        exit_out_of_memory();
    *bufp = block;
    *sizep = size;
    timeout_release();
}

}  // namespace

// A size that cannot hold a character and its NUL is refused before the
// guard: nothing is read, written or changed.
int statprobe::fetch_line_within(FILE *stream, char *buf, int size, long long timeout_ms, int flags)
{
    if (size < 1)
        return LINE_TOO_LONG;
    if (sigsetjmp(timeout_jump, 0) != 0) {
        timeout_disarm_after_jump();
        return LINE_TIMEOUT;
    }
    timeout_arm(timeout_ms, stream);
    if (flags & LINE_SKIP_SPACE)
        skip_space(stream);
    int count = fetch_line(stream, buf, size);
    timeout_disarm();

    // After the guard: folding cannot be cut short by the alarm.
    return count > 0 ? fold_crlf(buf, count, flags) : count;
}

int fetch_line_timed(FILE *stream, char *buf, int size, int timeout, int flags)
{
    return statprobe::fetch_line_within(stream, buf, size, timeout * 1000LL, flags);
}

// Each partial read begins on the NUL that ended the one before, so the text
// stays contiguous: after k enlargements it starts at k * (step - 1) and is
// given step bytes, which end within the (k + 1) * step bytes of the block.
// A step below 2 would store nothing per read and grow the block without
// end: it is refused before the guard, the block and stream untouched.
int fetch_line_timed_grow(FILE *stream, char **bufp, int *sizep, int timeout, int flags)
{
    const int step = *sizep;
    if (step < 2)
        return LINE_TOO_LONG;
    if (sigsetjmp(timeout_jump, 0) != 0) {
        timeout_disarm_after_jump();
        return LINE_TIMEOUT;
    }
    timeout_arm(timeout * 1000LL, stream);
    if (flags & LINE_SKIP_SPACE)
        skip_space(stream);
    if (*bufp == nullptr)
        allocate_block(bufp, step);
    int stored = 0;
    int result = fetch_line(stream, *bufp, step);
    while (result == LINE_TOO_LONG) {
        enlarge_block(bufp, sizep, step);
        stored += step - 1;
        result = fetch_line(stream, *bufp + stored, step);
    }
    timeout_disarm();

    // After the guard, as in fetch_line_timed.
    if (result == LINE_EOF)
        return LINE_EOF;
    return fold_crlf(*bufp, stored + result, flags);
}
