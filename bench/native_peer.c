/* The throughput bench's peers, outside Wine, so that what a bench measures
 * is the client's side alone: built with the host's compiler by run.sh.
 *
 *   native_peer PORT_FILE
 *
 * Listens on three loopback ports and writes "ECHO STREAM UDP" to PORT_FILE
 * once they listen:
 *  - ECHO (TCP): every byte back, a thread per connection, Nagle off;
 *  - STREAM (TCP): reads an 8-byte little-endian count, sends that many
 *    bytes of the benches' pattern, shuts its side and waits for the close;
 *  - UDP: every datagram back to its sender (a few threads on the port);
 *    "FLOOD COUNT RATE" instead answers "FLOODING PORT" (the sender's port
 *    as the peer sees it) and then sends COUNT 16-byte datagrams numbered
 *    from 0 (first 4 bytes, little-endian) at RATE a second (0: at once).
 * Runs until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define PERIOD 65536
#define UDP_THREADS 4

static char pattern[2 * PERIOD];

/* The same bytes as the bench's own pattern, laid out twice. */
static void make_pattern(void)
{
    uint32_t x = 2463534242u;
    for (int i = 0; i < PERIOD; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        pattern[i] = pattern[i + PERIOD] = (char)x;
    }
}

static int listen_on(int type, int port, int reuse)
{
    int s = socket(AF_INET, type, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(s, (struct sockaddr*)&a, sizeof(a)) != 0) {
        perror("bind");
        exit(1);
    }
    if (type == SOCK_STREAM && listen(s, 4096) != 0) {
        perror("listen");
        exit(1);
    }
    return s;
}

static int port_of(int s)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(s, (struct sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

static int send_all(int s, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(s, p, n, MSG_NOSIGNAL);
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

static void* echo_conn(void* arg)
{
    int s = (int)(intptr_t)arg;
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    char buf[65536];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0 || send_all(s, buf, (size_t)n) != 0) break;
    }
    close(s);
    return NULL;
}

static void* stream_conn(void* arg)
{
    int s = (int)(intptr_t)arg;
    unsigned char head[8];
    size_t got = 0;
    while (got < sizeof(head)) {
        ssize_t n = recv(s, head + got, sizeof(head) - got, 0);
        if (n <= 0) goto done;
        got += (size_t)n;
    }
    uint64_t count = 0;
    for (int i = 7; i >= 0; --i) count = count << 8 | head[i];
    for (uint64_t sent = 0; sent < count;) {
        size_t n = count - sent < PERIOD ? (size_t)(count - sent) : PERIOD;
        if (send_all(s, pattern + sent % PERIOD, n) != 0) goto done;
        sent += n;
    }
    shutdown(s, SHUT_WR);
    char sink[4096];
    while (recv(s, sink, sizeof(sink), 0) > 0) {
    }
done:
    close(s);
    return NULL;
}

struct acceptor {
    int listener;
    void* (*serve)(void*);
};

static void* accept_loop(void* arg)
{
    struct acceptor* a = arg;
    for (;;) {
        int s = accept(a->listener, NULL, NULL);
        if (s < 0) continue;
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        if (pthread_create(&t, &attr, a->serve, (void*)(intptr_t)s) != 0) close(s);
        pthread_attr_destroy(&attr);
    }
    return NULL;
}

struct flood {
    int s;
    struct sockaddr_in to;
    long count, rate;
};

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void* flood_run(void* arg)
{
    struct flood* f = arg;
    char d[16];
    memset(d, 'f', sizeof(d));
    double start = now_s();
    for (long seq = 0; seq < f->count; ++seq) {
        if (f->rate > 0) {
            double due = start + (double)seq / (double)f->rate;
            while (now_s() < due) {
                struct timespec pause = {0, 200000};
                nanosleep(&pause, NULL);
            }
        }
        uint32_t v = (uint32_t)seq;
        memcpy(d, &v, 4);
        sendto(f->s, d, sizeof(d), 0, (struct sockaddr*)&f->to, sizeof(f->to));
    }
    free(f);
    return NULL;
}

static void* udp_loop(void* arg)
{
    int s = (int)(intptr_t)arg;
    char buf[65536];
    for (;;) {
        struct sockaddr_in from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr*)&from, &len);
        if (n < 0) continue;
        if (n > 6 && memcmp(buf, "FLOOD ", 6) == 0) {
            buf[n < (ssize_t)sizeof(buf) ? n : (ssize_t)sizeof(buf) - 1] = 0;
            struct flood* f = calloc(1, sizeof(*f));
            if (f == NULL) continue;
            sscanf(buf + 6, "%ld %ld", &f->count, &f->rate);
            f->to = from;
            f->s = s;  /* from the port the client talks to */
            /* First the port the client is seen on, so that it can find
             * its socket's drops. */
            char seen[32];
            int k = snprintf(seen, sizeof(seen), "FLOODING %d", ntohs(from.sin_port));
            sendto(s, seen, (size_t)k, 0, (struct sockaddr*)&from, len);
            pthread_t t;
            if (pthread_create(&t, NULL, flood_run, f) == 0) {
                pthread_detach(t);
            } else {
                free(f);
            }
            continue;
        }
        sendto(s, buf, (size_t)n, 0, (struct sockaddr*)&from, len);
    }
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: native_peer PORT_FILE\n");
        return 2;
    }
    make_pattern();
    static struct acceptor echo, stream;
    echo.listener = listen_on(SOCK_STREAM, 0, 0);
    echo.serve = echo_conn;
    stream.listener = listen_on(SOCK_STREAM, 0, 0);
    stream.serve = stream_conn;
    int udp = listen_on(SOCK_DGRAM, 0, 1);
    int udpPort = port_of(udp);
    pthread_t t;
    pthread_create(&t, NULL, accept_loop, &echo);
    pthread_create(&t, NULL, accept_loop, &stream);
    pthread_create(&t, NULL, udp_loop, (void*)(intptr_t)udp);
    for (int i = 1; i < UDP_THREADS; ++i) {
        pthread_create(&t, NULL, udp_loop, (void*)(intptr_t)listen_on(SOCK_DGRAM, udpPort, 1));
    }
    char tmp[4096];
    snprintf(tmp, sizeof(tmp), "%s.tmp", argv[1]);
    FILE* f = fopen(tmp, "w");
    if (f == NULL) return 1;
    fprintf(f, "%d %d %d\n", port_of(echo.listener), port_of(stream.listener), udpPort);
    fclose(f);
    rename(tmp, argv[1]);
    for (;;) pause();
}
