/*
 * libkedvcan.so: runs unmodified SocketCAN programs on the userspace virtual
 * CAN hub (kedlink-vcan) when preloaded, on kernels without PF_CAN.
 *
 * socket(PF_CAN, SOCK_RAW, CAN_RAW) gives an AF_UNIX SOCK_SEQPACKET socket
 * instead; bind() connects it to the hub and tells the hub the interface and
 * the socket's options. Reads and writes of 16-byte struct can_frame, the
 * CAN_RAW and time-stamp socket options, the interface ioctls and
 * if_nametoindex/if_indextoname are served here; every other call and every
 * other descriptor goes to the C library unchanged. The hub applies filters,
 * so a readable descriptor always holds a frame the program wants, and
 * select/poll/epoll work on the descriptor as they are.
 *
 * Thread safety: the per-descriptor state is guarded by one mutex that is
 * never held across a blocking call; whether a descriptor is ours is a
 * lock-free flag, so calls on other descriptors cost one atomic load.
 *
 * Descriptors: dup/dup2/dup3 copy a CAN descriptor's state; one closed by a
 * path that bypasses close() is recognised by its socket's identity.
 */
#define _GNU_SOURCE
#include "tools/vcan/kedvcan_proto.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <linux/can/raw.h>
#include <linux/sockios.h>

/* Size of both tables below. socket() refuses a number at or above it with EMFILE, and
   copy_state() leaves a duplicate up there without state. */
#define VCAN_MAX_FD 65536
/* Keeps the wrappers visible to the dynamic linker even in a build with hidden default visibility;
   a hidden wrapper would not replace the C library's function. */
#define VCAN_EXPORT __attribute__((visibility("default")))

#ifndef SO_TIMESTAMP_OLD
/* Fallbacks for headers that do not name the old and new forms apart. The code needs both, because
   the two forms deliver the time in different layouts. */
#define SO_TIMESTAMP_OLD 29
#endif
#ifndef SO_TIMESTAMPNS_OLD
#define SO_TIMESTAMPNS_OLD 35
#endif
#ifndef SO_TIMESTAMP_NEW
#define SO_TIMESTAMP_NEW 63
#endif
#ifndef SO_TIMESTAMPNS_NEW
#define SO_TIMESTAMPNS_NEW 64
#endif
#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif
#ifndef SIOCGSTAMP_OLD
#define SIOCGSTAMP_OLD 0x8906
#endif
#ifndef SIOCGSTAMPNS_OLD
#define SIOCGSTAMPNS_OLD 0x8907
#endif
/* _IOR encodes the argument's size in the request number, so these differ from the old forms: with
   two 64-bit words the first is 0x80108906 on x86, against 0x8906. That lets both kinds stand as
   cases of one switch. */
#define VCAN_SIOCGSTAMP_NEW _IOR(0x89, 0x06, long long[2])
#define VCAN_SIOCGSTAMPNS_NEW _IOR(0x89, 0x07, long long[2])

/* State of one CAN descriptor. It lives on the heap, is owned by its slot in g_socks, and may be
   freed by another thread as soon as g_lock is released. */
struct vcan_sock {
    /* Set once connect_hub() has succeeded. It is separate from bound, because sendto() on an
       unbound socket connects too. */
    int connected;      /* connected to the hub */
    uint32_t client_id; /* the hub's number for the connection, once bound (never 0) */
    /* Taken with fstat() in socket() and compared by is_can(). A duplicate shares the socket, so
       the copied pair stays right for it. */
    dev_t dev;          /* identity of the socket behind the descriptor */
    ino_t ino;
    int bound;       /* bind() done: the hub knows the options */
    int32_t ifindex; /* bound interface, 0: any */
    /* opt.nfilters says how many entries of filters are in use; the rest hold no meaning. */
    struct ked_vcan_options opt;
    struct can_filter filters[KED_VCAN_MAX_FILTERS];
    /* Kept to be read back by getsockopt(); it is not part of the record sent to the hub, and
       send_frame() takes 16-byte frames whatever its value. */
    int fd_frames;
    /* 0, or the one of SO_TIMESTAMP, SO_TIMESTAMPNS (old and new forms) switched on last: as in
     * the kernel, one kind of time stamp at a time, and switching either off ends both. */
    int stamp_opt;
    int rxq_ovfl;
    /* Zero until a record has been received without MSG_PEEK; until then the time-stamp ioctls
       answer ENOENT. */
    int has_stamp;
    struct timeval stamp; /* of the last frame read, for SIOCGSTAMP */
};

/* Not recursive: is_can(), adopt() and forget() take it themselves, so none of them may be called
   while it is held. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct vcan_sock* g_socks[VCAN_MAX_FD]; /* guarded by g_lock */
/* Read without the lock as a quick first test. A set flag is a hint that is_can() still confirms
   against the socket's identity. */
static unsigned char g_is_can[VCAN_MAX_FD];    /* atomic flags, set while g_socks[fd] exists */

/* ---- the C library's functions ---- */

typedef int (*socket_fn)(int, int, int);
typedef int (*close_fn)(int);
typedef int (*dup_fn)(int);
typedef int (*dup2_fn)(int, int);
typedef int (*dup3_fn)(int, int, int);
typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);
typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*setsockopt_fn)(int, int, int, const void*, socklen_t);
typedef int (*getsockopt_fn)(int, int, int, void*, socklen_t*);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*send_fn)(int, const void*, size_t, int);
typedef ssize_t (*sendto_fn)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
typedef ssize_t (*sendmsg_fn)(int, const struct msghdr*, int);
typedef int (*sendmmsg_fn)(int, struct mmsghdr*, unsigned int, int);
typedef ssize_t (*recv_fn)(int, void*, size_t, int);
typedef ssize_t (*recvfrom_fn)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
typedef ssize_t (*recvmsg_fn)(int, struct msghdr*, int);
typedef unsigned int (*nametoindex_fn)(const char*);
typedef char* (*indextoname_fn)(unsigned int, char*);

/* Looks a function up on first use and keeps the pointer in slot. Two threads may both do the
   lookup, but they store the same pointer, so no lock is needed. */
static void* next_symbol(void** slot, const char* name) {
    void* p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (p == NULL) {
        /* RTLD_NEXT searches the objects loaded after this one. A plain lookup could find the
           wrapper in this library, which would then call itself without end. */
        p = dlsym(RTLD_NEXT, name);
        if (p == NULL) {
            /* Without the real function the call cannot be passed on, and no errno value would
               tell the program why. */
            fprintf(stderr, "libkedvcan: %s not found in the C library\n", name);
            abort();
        }
        __atomic_store_n(slot, p, __ATOMIC_RELEASE);
    }
    return p;
}

/* Makes a cached slot and a typed getter for one function. REAL(send_fn, send) gives s_send and
   real_send(), so a call reads real_send()(fd, ...): the first pair of parentheses fetches the
   pointer, the second calls it. */
#define REAL(type, name)   \
    static void* s_##name; \
    static type real_##name(void) { return (type)next_symbol(&s_##name, #name); }

REAL(socket_fn, socket)
REAL(close_fn, close)
REAL(dup_fn, dup)
REAL(dup2_fn, dup2)
REAL(dup3_fn, dup3)
REAL(bind_fn, bind)
REAL(connect_fn, connect)
REAL(ioctl_fn, ioctl)
REAL(setsockopt_fn, setsockopt)
REAL(getsockopt_fn, getsockopt)
REAL(read_fn, read)
REAL(write_fn, write)
REAL(send_fn, send)
REAL(sendto_fn, sendto)
REAL(sendmsg_fn, sendmsg)
REAL(sendmmsg_fn, sendmmsg)
REAL(recv_fn, recv)
REAL(recvfrom_fn, recvfrom)
REAL(recvmsg_fn, recvmsg)
REAL(nametoindex_fn, if_nametoindex)
REAL(indextoname_fn, if_indextoname)

/* ---- the hub's directory and interface list ---- */

static int vcan_off(void) {
    /* Read from the environment at each call. The exact string "1" switches the library off; "0",
       "yes" or an empty value leave it on. */
    const char* s = getenv(KED_VCAN_OFF_ENV);
    return s != NULL && strcmp(s, "1") == 0;
}

/* Builds the path of a file in the hub's directory. The library's own variable wins, then
   XDG_RUNTIME_DIR, then a directory in /tmp named after the user: uid 1000 gives
   /tmp/kedlink-vcan-1000/leaf. A variable set to the empty string counts as unset. */
static int hub_path(char* out, size_t size, const char* leaf) {
    const char* dir = getenv(KED_VCAN_DIR_ENV);
    int n;
    if (dir != NULL && dir[0] != '\0') {
        n = snprintf(out, size, "%s/%s", dir, leaf);
    } else if ((dir = getenv("XDG_RUNTIME_DIR")) != NULL && dir[0] != '\0') {
        n = snprintf(out, size, "%s/kedlink-vcan/%s", dir, leaf);
    } else {
        n = snprintf(out, size, "/tmp/kedlink-vcan-%u/%s", (unsigned)getuid(), leaf);
    }
    /* snprintf() returns the length it wanted to write, so n >= size means the path was cut. A cut
       path could name another file and is refused. */
    return n > 0 && (size_t)n < size;
}

/* Walks the hub's interface list: with name set, returns its index; with
 * index set, copies its name to out. 0 when there is no such interface. */
static int32_t find_interface(const char* name, int32_t index, char out[IFNAMSIZ]) {
    /* As long as a socket address allows, so the list is subject to the same length limit as the
       hub's socket path. */
    char path[sizeof(((struct sockaddr_un*)0)->sun_path)];
    char line[64];
    int32_t found = 0;
    int32_t n = 0;
    FILE* file;
    if (vcan_off() || !hub_path(path, sizeof(path), KED_VCAN_INTERFACES_FILE)) {
        return 0;
    }
    /* The "e" opens the file close-on-exec, so a fork and exec in another thread does not hand the
       descriptor to the child. */
    file = fopen(path, "re");
    if (file == NULL) {
        return 0;
    }
    while (found == 0 && fgets(line, sizeof(line), file) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        /* Counted before the line is judged, because an interface's index is its line number. With
           the lines "vcan0", "" and "vcan1", the last has index KED_VCAN_IFINDEX_BASE + 3;
           skipping the blank line in the count would shift it. */
        ++n;
        /* A usable name has at most IFNAMSIZ - 1 characters, 15 on Linux. This is also what makes
           the copy into out fit, terminator included. */
        if (line[0] == '\0' || strlen(line) >= IFNAMSIZ) {
            continue;
        }
        /* A given name takes precedence and index is then ignored; a search by index needs name to
           be NULL. */
        if ((name != NULL && strcmp(line, name) == 0) || (name == NULL && index == KED_VCAN_IFINDEX_BASE + n)) {
            found = KED_VCAN_IFINDEX_BASE + n;
            if (out != NULL) {
                memcpy(out, line, strlen(line) + 1);
            }
        }
    }
    fclose(file);
    return found;
}

/* An ifreq name need not be terminated when it has IFNAMSIZ characters. */
static int32_t find_ifreq_name(const struct ifreq* ifr) {
    char name[IFNAMSIZ + 1];
    memcpy(name, ifr->ifr_name, IFNAMSIZ);
    name[IFNAMSIZ] = '\0';
    return find_interface(name, 0, NULL);
}

/* ---- descriptor state ---- */

static void forget(int fd);

/* A CAN descriptor closed behind close()'s back (close_range, the C library's
 * own closes) leaves its number flagged; a new file or socket that gets the
 * number must not be taken for CAN. The socket's identity tells them apart. */
static int is_can(int fd) {
    struct stat st;
    int same = 0;
    /* The wrappers call this around real calls, for instance after a failed socket(), and the
       program must see that call's errno, not one left by fstat(). */
    const int saved = errno;
    /* The range test has to come first, since fd indexes the table. A descriptor that is not
       flagged leaves here without a system call or a lock. */
    if (fd < 0 || fd >= VCAN_MAX_FD || __atomic_load_n(&g_is_can[fd], __ATOMIC_ACQUIRE) == 0) {
        return 0;
    }
    /* Done before taking the lock, as it is a system call. If it fails the number is not open at
       all, same stays 0, and the leftover state is dropped. */
    if (fstat(fd, &st) == 0) {
        pthread_mutex_lock(&g_lock);
        same = g_socks[fd] != NULL && g_socks[fd]->dev == st.st_dev && g_socks[fd]->ino == st.st_ino;
        pthread_mutex_unlock(&g_lock);
    }
    if (!same) {
        /* Frees the stale state and clears the flag, so later calls on this number take the quick
           way out above. */
        forget(fd);
    }
    errno = saved;
    return same;
}

/* Makes s the state of fd and takes ownership of it, releasing what the slot held before. The
   caller must have checked that fd is below VCAN_MAX_FD. */
static void adopt(int fd, struct vcan_sock* s) {
    struct vcan_sock* old;
    pthread_mutex_lock(&g_lock);
    old = g_socks[fd];
    g_socks[fd] = s;
    /* Changed in the same hold of the lock as the slot, so whoever holds the lock sees the two
       agree. */
    __atomic_store_n(&g_is_can[fd], 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_lock);
    /* Freed outside the lock. The state can no longer be reached, because other threads find it
       through the slot and use it under the lock. */
    free(old);
}

/* Drops the state of fd, if it has one; an empty slot or a number out of range does no harm. The
   descriptor itself stays open. */
static void forget(int fd) {
    struct vcan_sock* s;
    if (fd < 0 || fd >= VCAN_MAX_FD) {
        return;
    }
    pthread_mutex_lock(&g_lock);
    s = g_socks[fd];
    g_socks[fd] = NULL;
    __atomic_store_n(&g_is_can[fd], 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_lock);
    free(s);
}

/* Sends one record whole, waiting for room even on a non-blocking descriptor:
 * options must not be lost, and the hub reads quickly. */
static int send_all(int fd, const void* data, size_t size) {
    for (;;) {
        /* Without MSG_NOSIGNAL a hub that has gone would raise SIGPIPE, which by default ends the
           program. */
        const ssize_t n = real_send()(fd, data, size, MSG_NOSIGNAL);
        if (n == (ssize_t)size) {
            return 0;
        }
        /* Each send on a SOCK_SEQPACKET socket is a record of its own, so the rest of a short one
           cannot be sent afterwards; it is an error. */
        if (n >= 0) {
            errno = EIO;
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd p = {fd, POLLOUT, 0};
            /* Waits without a time limit. The result can be ignored, because the send that follows
               reports whatever went wrong. */
            poll(&p, 1, -1);
            continue;
        }
        /* Errors of a local socket would puzzle a CAN program; a vanished hub is shown as an
           interface that went down. */
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            errno = ENETDOWN;
        }
        return -1;
    }
}

/* Connects fd to the hub's socket, blocking even if the descriptor is non-blocking, and restores
   the descriptor's flags afterwards. Used for the program's own socket and for the short-lived
   connections of push_options_unlock(). */
static int connect_hub(int fd) {
    struct sockaddr_un addr;
    int flags;
    int rc;
    int saved;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    /* The path is written straight into the address; one that does not fit fails here and is not
       cut. */
    if (!hub_path(addr.sun_path, sizeof(addr.sun_path), KED_VCAN_HUB_SOCKET)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    /* A non-blocking connect of a local socket fails at once on a full backlog. */
    flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    do {
        rc = real_connect()(fd, (const struct sockaddr*)&addr, sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    /* Kept because the fcntl() below may overwrite the errno of the connect. */
    saved = errno;
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        fcntl(fd, F_SETFL, flags);
    }
    if (rc != 0) {
        /* No socket file, or one nobody listens on, means there is no hub and so no interface:
           ENODEV. */
        errno = (saved == ENOENT || saved == ECONNREFUSED) ? ENODEV : saved;
    }
    return rc;
}

/* Waits for the hub's answer to an options record. */
static int await_ack(int fd, uint32_t* client_id) {
    struct ked_vcan_ack ack;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        ssize_t n;
        /* Waits up to ten seconds for the answer. A signal starts the wait afresh, so the whole
           can take longer. */
        const int ready = poll(&p, 1, 10000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            errno = ready == 0 ? ETIMEDOUT : errno;
            return -1;
        }
        /* MSG_DONTWAIT keeps a false wake-up from blocking here past the time limit: if poll()
           said ready but nothing can be read, the loop goes back to poll(). */
        n = real_recv()(fd, &ack, sizeof(ack), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        /* Covers a closed connection too, where n is 0: whatever is not a whole acknowledgement
           with the right magic counts as a lost hub. */
        if (n != (ssize_t)sizeof(ack) || ack.magic != KED_VCAN_ACK_MAGIC) {
            errno = ENETDOWN;
            return -1;
        }
        /* NULL is allowed for a caller that does not need the number. */
        if (client_id != NULL) {
            *client_id = ack.client_id;
        }
        return 0;
    }
}

/* Tells the hub the socket's interface and options and waits until it has
 * applied them. The first time (bind of a fresh connection) the record goes
 * on the socket's own connection; later, frames may be waiting there, so it
 * goes on a connection of its own. Called with g_lock held; unlocks. */
static int push_options_unlock(int fd, struct vcan_sock* s) {
    /* Room for the largest record: the update form with its two extra words and a full list of
       filters. */
    unsigned char buf[sizeof(struct ked_vcan_tx_hdr) + 2 * sizeof(uint32_t) + sizeof(struct ked_vcan_options) +
                      KED_VCAN_MAX_FILTERS * sizeof(struct can_filter)];
    struct ked_vcan_tx_hdr hdr;
    size_t size = sizeof(hdr);
    /* The number is 0 until the first acknowledgement has been stored, which is what tells a first
       record from an update. */
    const int first = s->client_id == 0;
    uint32_t client_id = 0;
    int channel;
    int rc;
    /* Before bind() the options are just stored; the record that bind() sends carries them all at
       once. */
    if (!s->bound) {
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    hdr.kind = first ? KED_VCAN_TX_OPTIONS : KED_VCAN_TX_UPDATE;
    hdr.ifindex = s->ifindex;
    memcpy(buf, &hdr, sizeof(hdr));
    if (!first) {
        /* An update travels on another connection, so it must name the socket it is about; the
           second word is sent as zero. */
        const uint32_t ids[2] = {s->client_id, 0};
        memcpy(buf + size, ids, sizeof(ids));
        size += sizeof(ids);
    }
    /* The order in the record is header, the two words (updates only), options, then the filters
       in use. Two filters of 8 bytes each add 16 bytes; unused entries are not sent. */
    memcpy(buf + size, &s->opt, sizeof(s->opt));
    size += sizeof(s->opt);
    memcpy(buf + size, s->filters, s->opt.nfilters * sizeof(struct can_filter));
    size += s->opt.nfilters * sizeof(struct can_filter);
    /* buf is now a complete snapshot, so the slow part runs without the lock. From here on s must
       not be touched, as another thread may close the descriptor and free it. */
    pthread_mutex_unlock(&g_lock);

    if (first) {
        channel = fd;
    } else {
        channel = real_socket()(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (channel < 0) {
            return -1;
        }
        if (connect_hub(channel) != 0) {
            const int saved = errno;
            real_close()(channel);
            /* The socket was bound already, so a hub that is missing now went away: the network is
               down, rather than the device unknown. */
            errno = saved == ENODEV ? ENETDOWN : saved;
            return -1;
        }
    }
    rc = send_all(channel, buf, size);
    if (rc == 0) {
        rc = await_ack(channel, &client_id);
    }
    if (!first) {
        /* Closing the extra connection must not hide the errno of a failed send or
           acknowledgement. */
        const int saved = errno;
        real_close()(channel);
        errno = saved;
    } else if (rc == 0) {
        pthread_mutex_lock(&g_lock);
        /* Looked up again, because the descriptor may have been closed while this thread waited
           for the hub. */
        if (g_socks[fd] != NULL) {
            g_socks[fd]->client_id = client_id;
        }
        pthread_mutex_unlock(&g_lock);
    }
    return rc;
}

/* ---- socket calls ---- */

VCAN_EXPORT int ked_vcan_active(void) { return !vcan_off(); }

/* Swaps a raw CAN socket for a local one and records its state. It is not connected yet: bind()
   does that, or the first frame sent to an explicit address. */
VCAN_EXPORT int socket(int domain, int type, int protocol) {
    const int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
    struct vcan_sock* s;
    int fd;
    /* The two flags are masked out before the comparison, so SOCK_RAW | SOCK_NONBLOCK is
       recognised as well. Other CAN protocols go to the kernel. */
    if (domain != PF_CAN || (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW || protocol != CAN_RAW || vcan_off()) {
        fd = real_socket()(domain, type, protocol);
        is_can(fd); /* forgets a CAN socket closed behind our back that had the number */
        return fd;
    }
    /* The zeros matter: unbound, no client number, no time stamp, and a first filter with id 0 and
       mask 0, which matches any id. */
    s = calloc(1, sizeof(*s));
    if (s == NULL) {
        errno = ENOMEM;
        return -1;
    }
    s->opt.loopback = 1;
    s->opt.nfilters = 1; /* the kernel's default filter passes everything */
    /* Non-blocking and close-on-exec carry over to the local socket, so it behaves as the program
       asked. */
    fd = real_socket()(AF_UNIX, SOCK_SEQPACKET | flags, 0);
    if (fd < 0) {
        free(s);
        return -1;
    }
    if (fd >= VCAN_MAX_FD) {
        real_close()(fd);
        free(s);
        errno = EMFILE;
        return -1;
    }
    {
        struct stat st;
        /* Records the identity that is_can() checks later. Without it the descriptor would be
           taken for a stranger at its first use, so a failure here fails the whole call. */
        if (fstat(fd, &st) != 0) {
            const int saved = errno;
            real_close()(fd);
            free(s);
            errno = saved;
            return -1;
        }
        s->dev = st.st_dev;
        s->ino = st.st_ino;
    }
    /* Done before the number is returned, so the program's first call on it already finds the
       state. The slot owns s from here on. */
    adopt(fd, s);
    return fd;
}

/* A duplicate of a CAN descriptor is the same raw socket: it gets a copy of
 * the state (options changed through one are not seen by the other). */
static int copy_state(int from, int to) {
    struct vcan_sock* s;
    /* Equal numbers mean dup2(fd, fd), which leaves the state as it is. The result is to in each
       case, since the real duplication has already succeeded. */
    if (to < 0 || to >= VCAN_MAX_FD || from == to) {
        return to;
    }
    /* Allocated before taking the lock, to keep the hold short; the result is checked together
       with the source's state. */
    s = malloc(sizeof(*s));
    pthread_mutex_lock(&g_lock);
    if (s != NULL && g_socks[from] != NULL) {
        *s = *g_socks[from];
        /* adopt() takes the lock itself, so it has to be released first. */
        pthread_mutex_unlock(&g_lock);
        adopt(to, s);
        return to;
    }
    pthread_mutex_unlock(&g_lock);
    free(s);
    return to;
}

VCAN_EXPORT int dup(int fd) {
    const int mine = is_can(fd);
    const int copy = real_dup()(fd);
    /* Empties the slot of the new number. State that does not match the socket is dropped inside
       is_can(); state that does match, left from an earlier duplicate of the same socket, is
       dropped here. copy_state() then fills the slot afresh. */
    if (copy >= 0 && is_can(copy)) {
        forget(copy);
    }
    return mine && copy >= 0 ? copy_state(fd, copy) : copy;
}

/* The kernel closes what had the number to without passing through close(), so its state has to be
   dropped here. */
VCAN_EXPORT int dup2(int fd, int to) {
    const int mine = is_can(fd);
    const int copy = real_dup2()(fd, to);
    /* dup2(fd, fd) closes nothing and returns fd; forgetting it would turn a live CAN socket into
       a plain local one. */
    if (copy >= 0 && copy != fd && is_can(copy)) {
        forget(copy);
    }
    return mine && copy >= 0 ? copy_state(fd, copy) : copy;
}

VCAN_EXPORT int dup3(int fd, int to, int flags) {
    const int mine = is_can(fd);
    const int copy = real_dup3()(fd, to, flags);
    /* No test for equal numbers is needed as in dup2(): the kernel refuses them with EINVAL, and
       copy is then -1. */
    if (copy >= 0 && is_can(copy)) {
        forget(copy);
    }
    return mine && copy >= 0 ? copy_state(fd, copy) : copy;
}

VCAN_EXPORT int close(int fd) {
    if (is_can(fd)) {
        /* Must come before the real close. Once the number is free another thread may get it from
           socket(), and forgetting it then would throw away the new socket's state. */
        forget(fd);
    }
    return real_close()(fd);
}

/* Connects fd to the hub unless that has been done. The lock is let go around connect_hub(), which
   may block, and the slot is checked again before the flag is set. */
static int ensure_connected(int fd) {
    int connected;
    pthread_mutex_lock(&g_lock);
    connected = g_socks[fd] != NULL && g_socks[fd]->connected;
    pthread_mutex_unlock(&g_lock);
    if (connected) {
        return 0;
    }
    if (connect_hub(fd) != 0) {
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    if (g_socks[fd] != NULL) {
        g_socks[fd]->connected = 1;
    }
    pthread_mutex_unlock(&g_lock);
    return 0;
}

/* A CAN address as bind and sendto take it: at least up to the interface index, family AF_CAN.
 * 0, or -1 with errno EINVAL as the kernel gives. */
static int read_can_address(const struct sockaddr* addr, socklen_t len, struct sockaddr_can* can) {
    /* The fields up to the index take 8 bytes, and that much is enough; programs may pass a
       shorter structure than the current sockaddr_can. */
    if (addr == NULL || len < (socklen_t)(offsetof(struct sockaddr_can, can_ifindex) + sizeof(int))) {
        errno = EINVAL;
        return -1;
    }
    /* Clears what a short address does not supply, so no field is left undefined. */
    memset(can, 0, sizeof(*can));
    memcpy(can, addr, len < sizeof(*can) ? len : sizeof(*can));
    if (can->can_family != AF_CAN) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

/* Checks the interface, connects, then sends the options. The order matters: the options record
   needs the connection, and an unknown interface is refused before anything has changed. */
VCAN_EXPORT int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    struct sockaddr_can can;
    struct vcan_sock* s;
    if (!is_can(fd)) {
        return real_bind()(fd, addr, len);
    }
    if (read_can_address(addr, len, &can) != 0) {
        return -1;
    }
    /* Index 0 stands for any interface and is not looked up. */
    if (can.can_ifindex != 0 && find_interface(NULL, can.can_ifindex, NULL) == 0) {
        errno = ENODEV;
        return -1;
    }
    if (ensure_connected(fd) != 0) {
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    s = g_socks[fd];
    /* The descriptor may have been closed by another thread while this one was connecting. */
    if (s == NULL) {
        pthread_mutex_unlock(&g_lock);
        errno = EBADF;
        return -1;
    }
    s->ifindex = can.can_ifindex;
    /* Has to be set before the push, which sends nothing for an unbound socket. */
    s->bound = 1;
    return push_options_unlock(fd, s);
}

/* Checks the value, stores it, then passes all options on. On a bound socket the call returns
   after the hub's acknowledgement, so a new filter is in force by then. */
static int set_can_option(int fd, int name, const void* val, socklen_t len) {
    struct vcan_sock* s;
    int flag = 0;
    if (name == CAN_RAW_FILTER) {
        /* A filter has 8 bytes: a length of 24 is three filters, 20 is refused, and 0 is a valid
           empty list. The upper limit protects the fixed array the list is copied into. */
        if (len % sizeof(struct can_filter) != 0 || len / sizeof(struct can_filter) > KED_VCAN_MAX_FILTERS ||
            (len > 0 && val == NULL)) {
            errno = EINVAL;
            return -1;
        }
    } else if (name == CAN_RAW_ERR_FILTER || name == CAN_RAW_LOOPBACK || name == CAN_RAW_RECV_OWN_MSGS ||
               name == CAN_RAW_FD_FRAMES || name == CAN_RAW_JOIN_FILTERS) {
        if (len != sizeof(int) || val == NULL) {
            errno = EINVAL;
            return -1;
        }
        memcpy(&flag, val, sizeof(flag));
    } else {
        errno = ENOPROTOOPT;
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    s = g_socks[fd];
    if (s == NULL) {
        pthread_mutex_unlock(&g_lock);
        errno = EBADF;
        return -1;
    }
    switch (name) {
        case CAN_RAW_FILTER:
            /* An empty list is stored as zero filters, which is not the same as the single
               pass-all filter a new socket starts with. */
            s->opt.nfilters = (uint32_t)(len / sizeof(struct can_filter));
            if (len > 0) {
                memcpy(s->filters, val, len);
            }
            break;
        /* Keeps the 29 bits of error classes and drops the three flag bits above them. */
        case CAN_RAW_ERR_FILTER: s->opt.err_mask = (uint32_t)flag & CAN_ERR_MASK; break;
        case CAN_RAW_LOOPBACK: s->opt.loopback = flag != 0; break;
        case CAN_RAW_RECV_OWN_MSGS: s->opt.recv_own = flag != 0; break;
        case CAN_RAW_JOIN_FILTERS: s->opt.join_filters = flag != 0; break;
        /* Can be nothing but CAN_RAW_FD_FRAMES, as unknown names were refused before the lock was
           taken. */
        default: s->fd_frames = flag != 0; break;
    }
    return push_options_unlock(fd, s);
}

VCAN_EXPORT int setsockopt(int fd, int level, int name, const void* val, socklen_t len) {
    int flag = 0;
    if (!is_can(fd)) {
        return real_setsockopt()(fd, level, name, val, len);
    }
    if (level == SOL_CAN_RAW) {
        return set_can_option(fd, name, val, len);
    }
    /* These are answered from the state and do not reach the local socket; the stamps come from
       the hub's records. Other options at this level, such as buffer sizes, go to the local
       socket. */
    if (level == SOL_SOCKET && (name == SO_TIMESTAMP_OLD || name == SO_TIMESTAMP_NEW || name == SO_TIMESTAMPNS_OLD ||
                                name == SO_TIMESTAMPNS_NEW || name == SO_RXQ_OVFL)) {
        if (val == NULL || len < (socklen_t)sizeof(int)) {
            errno = EINVAL;
            return -1;
        }
        memcpy(&flag, val, sizeof(flag));
        pthread_mutex_lock(&g_lock);
        if (g_socks[fd] != NULL) {
            if (name == SO_RXQ_OVFL) {
                g_socks[fd]->rxq_ovfl = flag != 0;
            } else {
                /* Stores which form was asked for, since recvmsg() chooses the layout of the stamp
                   by it. Switching any of the four off clears whichever was set. */
                g_socks[fd]->stamp_opt = flag != 0 ? name : 0;
            }
        }
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    return real_setsockopt()(fd, level, name, val, len);
}

/* Copies as much of the value as the caller has room for and reports that size: room for 2 bytes
   of a 4-byte int gives 2 bytes and a length of 2, without an error. */
static int put_option(void* val, socklen_t* len, const void* data, socklen_t size) {
    if (val == NULL || len == NULL) {
        errno = EFAULT;
        return -1;
    }
    if (*len < size) {
        size = *len;
    }
    memcpy(val, data, size);
    *len = size;
    return 0;
}

VCAN_EXPORT int getsockopt(int fd, int level, int name, void* val, socklen_t* len) {
    struct vcan_sock copy;
    int flag;
    if (!is_can(fd)) {
        return real_getsockopt()(fd, level, name, val, len);
    }
    pthread_mutex_lock(&g_lock);
    if (g_socks[fd] == NULL) {
        pthread_mutex_unlock(&g_lock);
        errno = EBADF;
        return -1;
    }
    /* A private copy lets the rest run without the lock, including the writes to the program's
       memory. */
    copy = *g_socks[fd];
    pthread_mutex_unlock(&g_lock);
    if (level == SOL_CAN_RAW) {
        switch (name) {
            case CAN_RAW_FILTER:
                /* Unlike the other options a list of filters is not cut short. The caller learns
                   the size it needs, 24 for three filters, and can ask again. A NULL len passes
                   this test and gets EFAULT from put_option(). */
                if (len != NULL && *len < copy.opt.nfilters * sizeof(struct can_filter)) {
                    *len = copy.opt.nfilters * sizeof(struct can_filter);
                    errno = ERANGE;
                    return -1;
                }
                return put_option(val, len, copy.filters, copy.opt.nfilters * sizeof(struct can_filter));
            case CAN_RAW_ERR_FILTER: flag = (int)copy.opt.err_mask; break;
            case CAN_RAW_LOOPBACK: flag = (int)copy.opt.loopback; break;
            case CAN_RAW_RECV_OWN_MSGS: flag = (int)copy.opt.recv_own; break;
            case CAN_RAW_JOIN_FILTERS: flag = (int)copy.opt.join_filters; break;
            case CAN_RAW_FD_FRAMES: flag = copy.fd_frames; break;
            default: errno = ENOPROTOOPT; return -1;
        }
        return put_option(val, len, &flag, sizeof(flag));
    }
    if (level == SOL_SOCKET) {
        switch (name) {
            /* Answers as the raw CAN socket the program asked for; the kernel would report a local
               SOCK_SEQPACKET one. */
            case SO_DOMAIN: flag = AF_CAN; return put_option(val, len, &flag, sizeof(flag));
            case SO_TYPE: flag = SOCK_RAW; return put_option(val, len, &flag, sizeof(flag));
            case SO_PROTOCOL: flag = CAN_RAW; return put_option(val, len, &flag, sizeof(flag));
            /* Reads as 1 just for the exact form that was switched on last; the old and the new
               form of the same stamp are told apart. */
            case SO_TIMESTAMP_OLD:
            case SO_TIMESTAMP_NEW:
            case SO_TIMESTAMPNS_OLD:
            case SO_TIMESTAMPNS_NEW: flag = copy.stamp_opt == name; return put_option(val, len, &flag, sizeof(flag));
            case SO_RXQ_OVFL: flag = copy.rxq_ovfl; return put_option(val, len, &flag, sizeof(flag));
            default: break;
        }
    }
    return real_getsockopt()(fd, level, name, val, len);
}

/* ---- ioctl and interface names ---- */

/* The receive time of the last frame read from CAN descriptor fd, in the layout the request asks
 * for (timeval or timespec, old or 64-bit); ENOENT before the first frame, as the kernel does. */
static int stamp_ioctl(int fd, unsigned long request, void* arg) {
    struct timeval tv = {0, 0};
    int has = 0;
    pthread_mutex_lock(&g_lock);
    if (g_socks[fd] != NULL && g_socks[fd]->has_stamp) {
        tv = g_socks[fd]->stamp;
        has = 1;
    }
    pthread_mutex_unlock(&g_lock);
    if (!has) {
        errno = ENOENT; /* as the kernel: nothing received yet */
        return -1;
    }
    if (arg == NULL) {
        errno = EFAULT;
        return -1;
    }
    if (request == SIOCGSTAMP_OLD) {
        memcpy(arg, &tv, sizeof(tv));
    } else if (request == VCAN_SIOCGSTAMP_NEW) {
        long long v[2] = {tv.tv_sec, tv.tv_usec};
        memcpy(arg, v, sizeof(v));
    } else if (request == SIOCGSTAMPNS_OLD) {
        struct timespec ts = {tv.tv_sec, tv.tv_usec * 1000L};
        memcpy(arg, &ts, sizeof(ts));
    } else {
        long long v[2] = {tv.tv_sec, tv.tv_usec * 1000LL};
        memcpy(arg, v, sizeof(v));
    }
    return 0;
}

static int can_ioctl(int fd, unsigned long request, void* arg, int* handled) {
    const int mine = is_can(fd);
    struct ifreq* ifr = arg;
    int32_t index;
    *handled = 1;
    switch (request) {
        case SIOCGIFINDEX:
            if (arg != NULL && (index = find_ifreq_name(ifr)) != 0) {
                ifr->ifr_ifindex = index;
                return 0;
            }
            break;
        case SIOCGIFNAME:
            if (arg != NULL && find_interface(NULL, ifr->ifr_ifindex, ifr->ifr_name) != 0) {
                return 0;
            }
            break;
        case SIOCGIFMTU:
            if (arg != NULL && find_ifreq_name(ifr) != 0) {
                ifr->ifr_mtu = CAN_MTU;
                return 0;
            }
            break;
        case SIOCGIFFLAGS:
            if (arg != NULL && find_ifreq_name(ifr) != 0) {
                ifr->ifr_flags = IFF_UP | IFF_RUNNING | IFF_NOARP;
                return 0;
            }
            break;
        case SIOCGSTAMP_OLD:
        case SIOCGSTAMPNS_OLD:
        case VCAN_SIOCGSTAMP_NEW:
        case VCAN_SIOCGSTAMPNS_NEW:
            if (mine) {
                return stamp_ioctl(fd, request, arg);
            }
            *handled = 0;
            return 0;
        default: *handled = 0; return 0;
    }
    /* An interface ioctl on a name or index the hub does not have. */
    if (mine) {
        errno = ENODEV;
        return -1;
    }
    *handled = 0;
    return 0;
}

VCAN_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    void* arg;
    int handled;
    int rc;
    va_start(ap, request);
    /* Taken as one pointer-sized argument whatever the request is, and handed on in the same form. */
    arg = va_arg(ap, void*);
    va_end(ap);
    rc = can_ioctl(fd, request, arg, &handled);
    if (handled) {
        return rc;
    }
    return real_ioctl()(fd, request, arg);
}

/* The hub's list is asked first, so its name wins over a kernel interface of the same name; what
   it does not know goes to the C library. */
VCAN_EXPORT unsigned int if_nametoindex(const char* name) {
    int32_t index;
    if (name != NULL && strlen(name) < IFNAMSIZ && (index = find_interface(name, 0, NULL)) != 0) {
        return (unsigned int)index;
    }
    return real_if_nametoindex()(name);
}

VCAN_EXPORT char* if_indextoname(unsigned int index, char name[IF_NAMESIZE]) {
    /* The limit keeps the cast to int32_t from turning a large index into a negative one. */
    if (name != NULL && index <= 0x7fffffffu && find_interface(NULL, (int32_t)index, name) != 0) {
        return name;
    }
    return real_if_indextoname()(index, name);
}

/* ---- frames out ---- */

/* One frame as the hub takes it: the header and the 16-byte frame, one record per frame. */
struct vcan_tx_record {
    struct ked_vcan_tx_hdr hdr;
    struct can_frame frame;
};

/* The interface a frame without an address goes to: the bound one, which bind() checked against
 * the hub the socket is connected to, whose list of interfaces is fixed for its life (no need to
 * read that list again per frame). 0 when the socket is not bound to one interface. */
static int32_t bound_target(int fd) {
    int32_t target = 0;
    pthread_mutex_lock(&g_lock);
    if (g_socks[fd] != NULL && g_socks[fd]->bound) {
        target = g_socks[fd]->ifindex;
    }
    pthread_mutex_unlock(&g_lock);
    return target;
}

/* The interface of a frame: the bound one, or the one its address names. 0, or -1 with errno
 * (ENXIO: no interface, EINVAL: a bad address). bound is bound_target(fd), looked up once per call
 * by the caller. */
static int frame_target(int32_t bound, const struct sockaddr* addr, socklen_t addrlen, int32_t* target) {
    *target = bound;
    if (addr != NULL) {
        struct sockaddr_can can;
        if (read_can_address(addr, addrlen, &can) != 0) {
            return -1;
        }
        if (can.can_ifindex != 0 && can.can_ifindex != bound) {
            *target = find_interface(NULL, can.can_ifindex, NULL);
        }
    }
    if (*target == 0) {
        errno = ENXIO;
        return -1;
    }
    return 0;
}

/* Checks a frame of size bytes, already in rec->frame, as a classic CAN interface does and
 * completes its record: 0, or -1 with EINVAL (not 16 bytes, or dlc above 8). */
static int complete_record(int32_t target, size_t size, struct vcan_tx_record* rec) {
    if (size != CAN_MTU || rec->frame.can_dlc > CAN_MAX_DLEN) {
        errno = EINVAL;
        return -1;
    }
    rec->hdr.kind = KED_VCAN_TX_FRAME;
    rec->hdr.ifindex = target;
    return 0;
}

/* The errors of a send to the hub as a program sees them on a CAN socket. */
static void map_send_errno(void) {
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
        errno = ENETDOWN;
    }
}

static ssize_t send_frame(int fd, const void* data, size_t size, int flags, const struct sockaddr* addr,
                          socklen_t addrlen) {
    struct vcan_tx_record rec;
    int32_t target = 0;
    ssize_t n;
    if (frame_target(bound_target(fd), addr, addrlen, &target) != 0) {
        return -1;
    }
    /* A classic CAN interface takes the 16-byte frame and nothing else. */
    if (data == NULL || size != CAN_MTU) {
        errno = EINVAL;
        return -1;
    }
    memcpy(&rec.frame, data, sizeof(rec.frame));
    if (complete_record(target, size, &rec) != 0) {
        return -1;
    }
    if (ensure_connected(fd) != 0) {
        return -1;
    }
    n = real_send()(fd, &rec, sizeof(rec), MSG_NOSIGNAL | (flags & MSG_DONTWAIT));
    if (n < 0) {
        map_send_errno();
        return -1;
    }
    if (n != (ssize_t)sizeof(rec)) {
        errno = EIO;
        return -1;
    }
    return CAN_MTU;
}

/* The bytes of a message, gathered from its iovecs into one frame's room: 0, or -1 with EINVAL
 * when they are more than a frame (frame and size then hold nothing useful). */
static int gather(const struct msghdr* msg, struct can_frame* frame, size_t* size) {
    unsigned char* const out = (unsigned char*)frame;
    size_t total = 0;
    size_t i;
    if (msg->msg_iovlen == 1 && msg->msg_iov[0].iov_len == CAN_MTU) {
        memcpy(out, msg->msg_iov[0].iov_base, CAN_MTU);
        *size = CAN_MTU;
        return 0;
    }
    for (i = 0; i < msg->msg_iovlen; ++i) {
        const size_t len = msg->msg_iov[i].iov_len;
        if (total + len > CAN_MTU) {
            errno = EINVAL;
            return -1;
        }
        memcpy(out + total, msg->msg_iov[i].iov_base, len);
        total += len;
    }
    *size = total;
    return 0;
}

static const struct sockaddr* message_address(const struct msghdr* msg) {
    return msg->msg_namelen > 0 ? (const struct sockaddr*)msg->msg_name : NULL;
}

VCAN_EXPORT ssize_t write(int fd, const void* data, size_t size) {
    if (!is_can(fd)) {
        return real_write()(fd, data, size);
    }
    return send_frame(fd, data, size, 0, NULL, 0);
}

VCAN_EXPORT ssize_t send(int fd, const void* data, size_t size, int flags) {
    if (!is_can(fd)) {
        return real_send()(fd, data, size, flags);
    }
    return send_frame(fd, data, size, flags, NULL, 0);
}

VCAN_EXPORT ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* addr,
                           socklen_t addrlen) {
    if (!is_can(fd)) {
        return real_sendto()(fd, data, size, flags, addr, addrlen);
    }
    return send_frame(fd, data, size, flags, addr, addrlen);
}

VCAN_EXPORT ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    struct can_frame frame;
    size_t size = 0;
    if (!is_can(fd)) {
        return real_sendmsg()(fd, msg, flags);
    }
    if (msg == NULL) {
        errno = EFAULT;
        return -1;
    }
    if (gather(msg, &frame, &size) != 0) {
        return -1;
    }
    return send_frame(fd, &frame, size, flags, message_address(msg), msg->msg_namelen);
}

#define VCAN_MMSG_MAX 1024
#define VCAN_MMSG_CHUNK 64

/* Up to VCAN_MMSG_CHUNK records for the hub, each its own message. */
struct vcan_tx_chunk {
    struct vcan_tx_record recs[VCAN_MMSG_CHUNK];
    struct iovec iov[VCAN_MMSG_CHUNK];
    struct mmsghdr out[VCAN_MMSG_CHUNK];
    unsigned int count;
};

/* Makes the records of up to VCAN_MMSG_CHUNK of the vlen messages; stops at the first one that a
 * classic CAN interface refuses and returns 1 with its errno, else 0. */
static int fill_chunk(struct vcan_tx_chunk* chunk, int32_t bound, const struct mmsghdr* msgvec, unsigned int vlen) {
    const unsigned int limit = vlen < VCAN_MMSG_CHUNK ? vlen : VCAN_MMSG_CHUNK;
    unsigned int n;
    int refused = 0;
    for (n = 0; n < limit; ++n) {
        const struct msghdr* msg = &msgvec[n].msg_hdr;
        struct vcan_tx_record* rec = &chunk->recs[n];
        struct mmsghdr* out = &chunk->out[n];
        int32_t target = 0;
        size_t size = 0;
        if (frame_target(bound, message_address(msg), msg->msg_namelen, &target) != 0 ||
            gather(msg, &rec->frame, &size) != 0 || complete_record(target, size, rec) != 0) {
            refused = 1;
            break;
        }
        chunk->iov[n].iov_base = rec;
        chunk->iov[n].iov_len = sizeof(*rec);
        memset(out, 0, sizeof(*out));
        out->msg_hdr.msg_iov = &chunk->iov[n];
        out->msg_hdr.msg_iovlen = 1;
    }
    chunk->count = n;
    return refused;
}

/* Sends the chunk's records to the hub; sets msg_len of the messages they came from. Returns the
 * number sent, or -1 with errno. */
static int send_chunk(int fd, struct vcan_tx_chunk* chunk, struct mmsghdr* msgvec, int flags) {
    int n;
    int i;
    if (chunk->count == 0) {
        return 0;
    }
    if (ensure_connected(fd) != 0) {
        return -1;
    }
    n = real_sendmmsg()(fd, chunk->out, chunk->count, MSG_NOSIGNAL | (flags & MSG_DONTWAIT));
    if (n < 0) {
        map_send_errno();
        return -1;
    }
    for (i = 0; i < n; ++i) {
        msgvec[i].msg_len = chunk->out[i].msg_len == sizeof(chunk->recs[i]) ? CAN_MTU : 0;
    }
    return n;
}

/* As the kernel does on a raw CAN socket: each message is one frame and one record for the hub, in
 * order; the result is the number of messages sent, each with msg_len set. A message that is
 * refused ends the call: -1 with its errno when it is the first, else the count so far (its
 * error is lost, as on the kernel). At most 1024 messages (UIO_MAXIOV) per call. */
VCAN_EXPORT int sendmmsg(int fd, struct mmsghdr* msgvec, unsigned int vlen, int flags) {
    struct vcan_tx_chunk chunk;
    unsigned int sent = 0;
    int32_t bound;
    if (!is_can(fd)) {
        return real_sendmmsg()(fd, msgvec, vlen, flags);
    }
    if (msgvec == NULL && vlen > 0) {
        errno = EFAULT;
        return -1;
    }
    if (vlen > VCAN_MMSG_MAX) {
        vlen = VCAN_MMSG_MAX;
    }
    bound = bound_target(fd);
    while (sent < vlen) {
        const int refused = fill_chunk(&chunk, bound, msgvec + sent, vlen - sent);
        const int n = send_chunk(fd, &chunk, msgvec + sent, flags);
        if (n > 0) {
            sent += (unsigned int)n;
        }
        /* The first message's own errno stays when nothing went. */
        if (n < 0 || refused || (unsigned int)n < chunk.count) {
            return sent > 0 ? (int)sent : -1;
        }
    }
    return (int)sent;
}

/* ---- frames in ---- */

/* What recvmsg reports beside the frame. */
struct vcan_rx_opts {
    int stamp_opt;
    int rxq_ovfl;
};

/* Receives one record; returns its size (sizeof(struct ked_vcan_rx)), 0 when
 * the hub has gone, or -1 with errno. With opts set, copies the options that
 * recvmsg needs in the same hold of the lock. */
static ssize_t receive_record(int fd, int flags, struct ked_vcan_rx* rec, struct vcan_rx_opts* opts) {
    ssize_t n;
    /* EINTR goes back to the program, as the kernel's would: it may be how it stops. */
    n = real_recv()(fd, rec, sizeof(*rec), flags & (MSG_DONTWAIT | MSG_PEEK));
    if (n <= 0) {
        return n;
    }
    /* Records arrive whole, so another size cannot be completed by reading on. */
    if (n != (ssize_t)sizeof(*rec)) {
        errno = EIO;
        return -1;
    }
    /* A peeked frame has not been read yet and must not change the stamp that SIOCGSTAMP reports.
       The lock is skipped when there is nothing to store or fetch. */
    if ((flags & MSG_PEEK) == 0 || opts != NULL) {
        pthread_mutex_lock(&g_lock);
        if (g_socks[fd] != NULL) {
            if ((flags & MSG_PEEK) == 0) {
                g_socks[fd]->stamp.tv_sec = (time_t)rec->tv_sec;
                g_socks[fd]->stamp.tv_usec = (suseconds_t)rec->tv_usec;
                g_socks[fd]->has_stamp = 1;
            }
            if (opts != NULL) {
                opts->stamp_opt = g_socks[fd]->stamp_opt;
                opts->rxq_ovfl = g_socks[fd]->rxq_ovfl;
            }
        }
        pthread_mutex_unlock(&g_lock);
    }
    return n;
}

/* Gives the caller the interface a frame came in on. The copy is cut to the caller's room, but the
   length reported is the full one, so a caller can tell that its buffer was short. */
static void fill_address(const struct ked_vcan_rx* rec, struct sockaddr* addr, socklen_t* addrlen) {
    struct sockaddr_can can;
    if (addr == NULL || addrlen == NULL) {
        return;
    }
    memset(&can, 0, sizeof(can));
    can.can_family = AF_CAN;
    can.can_ifindex = rec->ifindex;
    memcpy(addr, &can, *addrlen < sizeof(can) ? *addrlen : sizeof(can));
    *addrlen = sizeof(can);
}

static ssize_t receive_frame(int fd, void* buf, size_t size, int flags, struct sockaddr* addr, socklen_t* addrlen) {
    struct ked_vcan_rx rec;
    const ssize_t n = receive_record(fd, flags, &rec, NULL);
    /* A read shorter than a frame gets the first bytes, and the rest is lost with the record: 8
       bytes asked for gives 8, and the next read starts on the next frame. */
    const size_t copy = size < CAN_MTU ? size : CAN_MTU;
    if (n <= 0) {
        return n;
    }
    if (buf != NULL) {
        memcpy(buf, &rec.frame, copy);
    }
    fill_address(&rec, addr, addrlen);
    /* With MSG_TRUNC the caller asks for the real length, which is 16 however small its buffer
       was. */
    return (flags & MSG_TRUNC) != 0 ? (ssize_t)CAN_MTU : (ssize_t)copy;
}

/* Returns 0, like the end of a file, once the hub has closed the connection. */
VCAN_EXPORT ssize_t read(int fd, void* buf, size_t size) {
    if (!is_can(fd)) {
        return real_read()(fd, buf, size);
    }
    return receive_frame(fd, buf, size, 0, NULL, NULL);
}

VCAN_EXPORT ssize_t recv(int fd, void* buf, size_t size, int flags) {
    if (!is_can(fd)) {
        return real_recv()(fd, buf, size, flags);
    }
    return receive_frame(fd, buf, size, flags, NULL, NULL);
}

VCAN_EXPORT ssize_t recvfrom(int fd, void* buf, size_t size, int flags, struct sockaddr* addr, socklen_t* addrlen) {
    if (!is_can(fd)) {
        return real_recvfrom()(fd, buf, size, flags, addr, addrlen);
    }
    return receive_frame(fd, buf, size, flags, addr, addrlen);
}

/* Appends one control message at offset *used and returns it. When there is no room it flags
   MSG_CTRUNC, adds nothing and returns prev. */
static struct cmsghdr* add_cmsg(struct msghdr* msg, struct cmsghdr* prev, size_t* used, int type, const void* data,
                                size_t size) {
    struct cmsghdr* c;
    /* CMSG_SPACE() includes the padding up to the next header. On 64-bit Linux a 16-byte stamp
       takes 32 bytes and the 4-byte drop counter 24, so both together need 56. */
    if (msg->msg_control == NULL || *used + CMSG_SPACE(size) > msg->msg_controllen) {
        msg->msg_flags |= MSG_CTRUNC;
        return prev;
    }
    c = (struct cmsghdr*)((unsigned char*)msg->msg_control + *used);
    /* Clears the padding as well, so no stale bytes are left between the messages. */
    memset(c, 0, CMSG_SPACE(size));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    memcpy(CMSG_DATA(c), data, size);
    *used += CMSG_SPACE(size);
    return c;
}

VCAN_EXPORT ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    struct ked_vcan_rx rec;
    struct vcan_rx_opts opts = {0, 0};
    struct cmsghdr* last = NULL;
    size_t copied = 0;
    size_t used = 0;
    size_t i;
    ssize_t n;
    if (!is_can(fd)) {
        return real_recvmsg()(fd, msg, flags);
    }
    if (msg == NULL) {
        errno = EFAULT;
        return -1;
    }
    n = receive_record(fd, flags, &rec, &opts);
    if (n <= 0) {
        return n;
    }

    msg->msg_flags = 0;
    for (i = 0; i < msg->msg_iovlen && copied < CAN_MTU; ++i) {
        size_t len = msg->msg_iov[i].iov_len;
        if (len > CAN_MTU - copied) {
            len = CAN_MTU - copied;
        }
        memcpy(msg->msg_iov[i].iov_base, (const unsigned char*)&rec.frame + copied, len);
        copied += len;
    }
    if (copied < CAN_MTU) {
        msg->msg_flags |= MSG_TRUNC;
    }
    if (msg->msg_name != NULL) {
        fill_address(&rec, (struct sockaddr*)msg->msg_name, &msg->msg_namelen);
    }
    if ((rec.flags & KED_VCAN_RX_LOCAL) != 0) {
        msg->msg_flags |= MSG_DONTROUTE;
    }
    if ((rec.flags & KED_VCAN_RX_OWN) != 0) {
        msg->msg_flags |= MSG_CONFIRM;
    }
    if (opts.stamp_opt == SO_TIMESTAMP_NEW) {
        const long long v[2] = {rec.tv_sec, rec.tv_usec};
        last = add_cmsg(msg, last, &used, SO_TIMESTAMP_NEW, v, sizeof(v));
    } else if (opts.stamp_opt == SO_TIMESTAMP_OLD) {
        struct timeval tv;
        tv.tv_sec = (time_t)rec.tv_sec;
        tv.tv_usec = (suseconds_t)rec.tv_usec;
        last = add_cmsg(msg, last, &used, SO_TIMESTAMP_OLD, &tv, sizeof(tv));
    } else if (opts.stamp_opt == SO_TIMESTAMPNS_NEW) {
        const long long v[2] = {rec.tv_sec, rec.tv_usec * 1000LL};
        last = add_cmsg(msg, last, &used, SO_TIMESTAMPNS_NEW, v, sizeof(v));
    } else if (opts.stamp_opt == SO_TIMESTAMPNS_OLD) {
        struct timespec ts;
        ts.tv_sec = (time_t)rec.tv_sec;
        ts.tv_nsec = (long)(rec.tv_usec * 1000);
        last = add_cmsg(msg, last, &used, SO_TIMESTAMPNS_OLD, &ts, sizeof(ts));
    }
    /* As the kernel: the frames this socket lost before this one, and only once it has lost any. */
    if (opts.rxq_ovfl && rec.dropped != 0) {
        last = add_cmsg(msg, last, &used, SO_RXQ_OVFL, &rec.dropped, sizeof(rec.dropped));
    }
    (void)last;
    msg->msg_controllen = used;
    return (flags & MSG_TRUNC) != 0 ? (ssize_t)CAN_MTU : (ssize_t)copied;
}

/* Fortified callers reach these instead of read/recv/recvfrom. */
VCAN_EXPORT ssize_t __read_chk(int fd, void* buf, size_t size, size_t buflen) {
    /* size is what the program asks for and buflen what the compiler knows the buffer holds;
       asking for more ends the program, as the C library's own check does. */
    if (size > buflen) {
        abort();
    }
    /* Goes through the wrapper above, so a CAN descriptor is served here too. */
    return read(fd, buf, size);
}

VCAN_EXPORT ssize_t __recv_chk(int fd, void* buf, size_t size, size_t buflen, int flags) {
    if (size > buflen) {
        abort();
    }
    return recv(fd, buf, size, flags);
}

VCAN_EXPORT ssize_t __recvfrom_chk(int fd, void* buf, size_t size, size_t buflen, int flags, struct sockaddr* addr,
                                   socklen_t* addrlen) {
    if (size > buflen) {
        abort();
    }
    return recvfrom(fd, buf, size, flags, addr, addrlen);
}
