/* The anchor for the hook channel benchmarks: the least a receiver can do.
 * Listens on a Unix socket, and per connection reads once, answers
 * {"ok":true}\n, closes, and writes "received" to standard error, as the
 * application logs each event it receives (not with --quiet). No decoding,
 * no delegate.
 *   bare_receiver <socket path> [--quiet]
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int quiet = argc == 3 && strcmp(argv[2], "--quiet") == 0;
    if ((argc != 2 && !quiet) || strlen(argv[1]) >= sizeof(((struct sockaddr_un*)0)->sun_path)) {
        fprintf(stderr, "usage: bare_receiver <socket path> [--quiet]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
        perror("bare_receiver");
        return 1;
    }
    static char buffer[65536];
    static const char ok[] = "{\"ok\":true}\n";
    static const char line[] = "received\n";
    for (;;) {
        int client = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (read(client, buffer, sizeof buffer) > 0) {
            (void)!write(client, ok, sizeof ok - 1);
            if (!quiet) (void)!write(2, line, sizeof line - 1);
        }
        close(client);
    }
}
