#include "host_addresses.h"

#include <statprobe/status_probe.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "fd_above_stderr.h"
#include "monotonic_clock.h"

namespace {

using statprobe::host_address;
using statprobe::host_addresses;
using statprobe::lookup_outcome;

void set_ipv4(host_address *address, const void *bytes, uint16_t net_port)
{
    memset(address, 0, sizeof *address);
    address->ipv4.sin_family = AF_INET;
    address->ipv4.sin_port = net_port;
    memcpy(&address->ipv4.sin_addr, bytes, sizeof address->ipv4.sin_addr);
}

void set_ipv6(host_address *address, const struct addrinfo *answer, uint16_t net_port)
{
    memset(address, 0, sizeof *address);
    memcpy(&address->ipv6, answer->ai_addr, sizeof address->ipv6);
    address->ipv6.sin6_port = net_port;
}

// An IPv6 literal, with its scope where it names one ("fe80::1%lo"), read
// without a lookup.  Returns its answer (freeaddrinfo it) or null.
struct addrinfo *ipv6_literal(const char *host)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *literal;
    return getaddrinfo(host, nullptr, &hints, &literal) == 0 ? literal : nullptr;
}

// ---- The lookup's thread ----------------------------------------------------
// A name is looked up on a thread of its own, which the caller waits for
// until its deadline and then abandons: the resolver cannot be interrupted
// (a jump out of it would leave its locks held), so the caller stops
// waiting instead.  The thread and the caller share one record on the heap
// and a count of its holders; whichever lets go last frees it, so an
// abandoned thread leaks nothing once its lookup ends, and touches nothing
// of the caller's after the deadline.  Everything the thread runs is here:
// plain C calls and the allocator, no object with a destructor, every
// signal blocked from its creation (a timed read's SIGALRM never lands on
// it).

struct lookup_job {
    std::atomic<int> holders;    // the caller and the thread: 2, then 1, then 0
    std::atomic<bool> finished;  // the results below are the thread's last word
    int done_fd;                 // an eventfd, written once the results are in
    int families;                // a STATUS_FAMILY_ value
    uint16_t net_port;
    // The results, the thread's until finished: the addresses in the
    // connection's order, and how the lookup of each family ended.
    host_address *items;
    int count;
    int outcome;  // a lookup_outcome
    int error;    // errno behind LOOKUP_LOCAL_ERROR
    char host[];  // the caller's name, copied: the caller may be gone
};

// Makes room for more addresses after the count already held.
bool grow(lookup_job *job, int more)
{
    void *items = realloc(job->items, sizeof *job->items * static_cast<size_t>(job->count + more));
    if (items == nullptr)
        return false;
    job->items = static_cast<host_address *>(items);
    return true;
}

// Which of two ways a part of the lookup failed says more about the name:
// a local failure, then the name service's failures, then "no address",
// which a part that found nothing of its family also says.
int worse_outcome(int a, int b)
{
    auto rank = [](int outcome) {
        switch (outcome) {
        case statprobe::LOOKUP_LOCAL_ERROR:
            return 4;
        case statprobe::LOOKUP_TEMPORARY:
            return 3;
        case statprobe::LOOKUP_FAILED:
            return 2;
        default:
            return 1;
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

int outcome_of_h_errno(int error)
{
    switch (error) {
    case TRY_AGAIN:
        return statprobe::LOOKUP_TEMPORARY;
    case NO_RECOVERY:
        return statprobe::LOOKUP_FAILED;
    default:  // HOST_NOT_FOUND, NO_DATA
        return statprobe::LOOKUP_NO_ADDRESS;
    }
}

int outcome_of_eai(int code, int *error)
{
    switch (code) {
    case EAI_AGAIN:
        return statprobe::LOOKUP_TEMPORARY;
    case EAI_FAIL:
        return statprobe::LOOKUP_FAILED;
    case EAI_MEMORY:
        *error = ENOMEM;
        return statprobe::LOOKUP_LOCAL_ERROR;
    case EAI_SYSTEM:
        *error = errno;
        return statprobe::LOOKUP_LOCAL_ERROR;
    default:  // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY
        return statprobe::LOOKUP_NO_ADDRESS;
    }
}

// The name's IPv4 addresses, in the order of gethostbyname's answer (the
// reentrant call is the same lookup): the first of them is the one a
// single-address lookup has always taken.  Returns how the part ended.
int add_ipv4_of_name(lookup_job *job, int *error)
{
    size_t size = 1024;
    char *buffer = nullptr;
    struct hostent entry;
    struct hostent *answer = nullptr;
    int h_error = 0;
    int result;
    for (;;) {
        char *bigger = static_cast<char *>(realloc(buffer, size));
        if (bigger == nullptr) {
            free(buffer);
            *error = ENOMEM;
            return statprobe::LOOKUP_LOCAL_ERROR;
        }
        buffer = bigger;
        result = gethostbyname_r(job->host, &entry, buffer, size, &answer, &h_error);
        if (result != ERANGE || size >= 1 << 20)
            break;
        size *= 2;
    }
    int outcome = statprobe::LOOKUP_NO_ADDRESS;
    if (answer == nullptr && h_error == NETDB_INTERNAL) {
        *error = result != 0 ? result : errno;
        outcome = statprobe::LOOKUP_LOCAL_ERROR;
    } else if (answer == nullptr) {
        outcome = outcome_of_h_errno(h_error);
    } else if (answer->h_addrtype == AF_INET && answer->h_length == sizeof(struct in_addr)) {
        int found = 0;
        while (answer->h_addr_list[found] != nullptr)
            ++found;
        if (found > 0 && !grow(job, found)) {
            *error = ENOMEM;
            outcome = statprobe::LOOKUP_LOCAL_ERROR;
        } else {
            for (int i = 0; i < found; ++i)
                set_ipv4(&job->items[job->count++], answer->h_addr_list[i], job->net_port);
            outcome = found > 0 ? statprobe::LOOKUP_FOUND : statprobe::LOOKUP_NO_ADDRESS;
        }
    }
    free(buffer);
    return outcome;
}

// The name's IPv6 addresses.  Asked for both families where both are
// allowed: a name that a hosts file gives IPv4 addresses then ends there,
// without a second query to the name servers for IPv6.
int add_ipv6_of_name(lookup_job *job, int family, int *error)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *answer;
    int code = getaddrinfo(job->host, nullptr, &hints, &answer);
    if (code != 0)
        return outcome_of_eai(code, error);
    int found = 0;
    for (const struct addrinfo *a = answer; a != nullptr; a = a->ai_next)
        found += a->ai_family == AF_INET6;
    int outcome = found > 0 ? statprobe::LOOKUP_FOUND : statprobe::LOOKUP_NO_ADDRESS;
    if (found > 0 && !grow(job, found)) {
        *error = ENOMEM;
        outcome = statprobe::LOOKUP_LOCAL_ERROR;
    } else {
        for (const struct addrinfo *a = answer; a != nullptr; a = a->ai_next)
            if (a->ai_family == AF_INET6)
                set_ipv6(&job->items[job->count++], a, job->net_port);
    }
    freeaddrinfo(answer);
    return outcome;
}

void release_job(lookup_job *job)
{
    if (job->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    close(job->done_fd);
    free(job->items);
    free(job);
}

void *look_up(void *argument)
{
    auto *job = static_cast<lookup_job *>(argument);
    int error = 0;
    int outcome = statprobe::LOOKUP_NO_ADDRESS;
    if (job->families != STATUS_FAMILY_IPV6)
        outcome = add_ipv4_of_name(job, &error);
    if (outcome != statprobe::LOOKUP_LOCAL_ERROR && job->families != STATUS_FAMILY_IPV4) {
        int ipv6 = add_ipv6_of_name(job, job->families == STATUS_FAMILY_ANY ? AF_UNSPEC : AF_INET6,
                                    &error);
        outcome = outcome == statprobe::LOOKUP_FOUND || ipv6 == statprobe::LOOKUP_FOUND
                      ? static_cast<int>(statprobe::LOOKUP_FOUND)
                      : worse_outcome(outcome, ipv6);
    }
    // Addresses found are the answer, whatever a part that found none said.
    job->outcome = job->count > 0 && outcome != statprobe::LOOKUP_LOCAL_ERROR
                       ? static_cast<int>(statprobe::LOOKUP_FOUND)
                       : outcome;
    job->error = error;
    job->finished.store(true, std::memory_order_release);
    const uint64_t one = 1;
    ssize_t written = write(job->done_fd, &one, sizeof one);
    (void)written;  // an eventfd's counter takes one write of 1
    release_job(job);
    return nullptr;
}

// Starts the lookup's thread with every signal blocked, joinable: the
// caller joins it when it answered in time, and detaches it when it is
// abandoned.  Returns 0, or an error number with nothing started.
int start_lookup_thread(lookup_job *job, pthread_t *thread)
{
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int error = pthread_create(thread, nullptr, look_up, job);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return error;
}
// ---- end of the lookup's thread ---------------------------------------------

// Waits until the job's eventfd is written or deadline_ms passes; the
// caller's signals interrupt the wait, not the time.
bool wait_for_job(const lookup_job *job, long long deadline_ms)
{
    for (;;) {
        long long left_ms = deadline_ms - statprobe::monotonic_ms();
        if (left_ms <= 0)
            return job->finished.load(std::memory_order_acquire);
        struct pollfd done = {job->done_fd, POLLIN, 0};
        const struct timespec left = {static_cast<time_t>(left_ms / 1000),
                                      static_cast<long>(left_ms % 1000) * 1000000};
        int ready = ppoll(&done, 1, &left, nullptr);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return job->finished.load(std::memory_order_acquire);
    }
}

// A name's addresses from the lookup's thread, by deadline_ms.
lookup_outcome look_up_name(host_addresses *list, const char *host, uint16_t net_port, int families,
                            long long deadline_ms)
{
    size_t length = strlen(host);
    auto *job = static_cast<lookup_job *>(calloc(1, sizeof(lookup_job) + length + 1));
    if (job == nullptr) {
        errno = ENOMEM;
        return statprobe::LOOKUP_LOCAL_ERROR;
    }
    memcpy(job->host, host, length + 1);
    job->families = families;
    job->net_port = net_port;
    job->holders.store(2, std::memory_order_relaxed);
    job->done_fd = statprobe::move_above_stderr(eventfd(0, EFD_CLOEXEC));
    pthread_t thread;
    int error = job->done_fd < 0 ? errno : start_lookup_thread(job, &thread);
    if (error != 0) {
        if (job->done_fd >= 0)
            close(job->done_fd);
        free(job);
        errno = error;
        return statprobe::LOOKUP_LOCAL_ERROR;
    }
    if (!wait_for_job(job, deadline_ms) || !job->finished.load(std::memory_order_acquire)) {
        // Abandoned: the thread frees the job when it ends, and its own
        // resources go with it.
        pthread_detach(thread);
        release_job(job);
        return statprobe::LOOKUP_TIMED_OUT;
    }
    // Its answer is in, and its end a moment away: once joined, nothing of
    // it outlives the call, so the job and its eventfd are ours to free.
    pthread_join(thread, nullptr);
    auto outcome = static_cast<lookup_outcome>(job->outcome);
    if (outcome == statprobe::LOOKUP_FOUND) {
        list->items = job->items;
        list->count = job->count;
        job->items = nullptr;
    }
    error = job->error;
    release_job(job);
    errno = error;
    return outcome;
}

}  // namespace

namespace statprobe {

lookup_outcome resolve_host(host_addresses *list, const char *host, int port, int families,
                            long long deadline_ms)
{
    list->items = &list->one;
    list->count = 0;
    const uint16_t net_port = htons(static_cast<uint16_t>(port));

    // inet_aton's forms first, as they have always been read: short forms,
    // octal and hexadecimal parts, and text after white space ignored.
    struct in_addr ip;
    if (inet_aton(host, &ip) != 0) {
        if (families == STATUS_FAMILY_IPV6)
            return LOOKUP_NO_ADDRESS;
        set_ipv4(&list->one, &ip, net_port);
        list->count = 1;
        return LOOKUP_FOUND;
    }
    if (struct addrinfo *literal = ipv6_literal(host)) {
        if (families != STATUS_FAMILY_IPV4) {
            set_ipv6(&list->one, literal, net_port);
            list->count = 1;
        }
        freeaddrinfo(literal);
        return list->count > 0 ? LOOKUP_FOUND : LOOKUP_NO_ADDRESS;
    }
    return look_up_name(list, host, net_port, families, deadline_ms);
}

}  // namespace statprobe

// The numeric forms resolve_host reads without a lookup.
int status_host_is_numeric(const char *host)
{
    struct in_addr ip;
    if (inet_aton(host, &ip) != 0)
        return 1;
    struct addrinfo *literal = ipv6_literal(host);
    if (literal == nullptr)
        return 0;
    freeaddrinfo(literal);
    return 1;
}

namespace statprobe {

void release_host_addresses(host_addresses *list)
{
    if (list->items != &list->one)
        free(list->items);
    list->items = &list->one;
    list->count = 0;
}

socklen_t host_address_length(const host_address *address)
{
    return address->any.sa_family == AF_INET6 ? sizeof address->ipv6 : sizeof address->ipv4;
}

}  // namespace statprobe
