/* The anchor for the application at rest: the least a program can do to know
 * which programs run. Once a second it lists /proc and reads each process's
 * stat line (its name and parent), as a scan for agents must at least do to
 * notice one that starts. Nothing else: no decoding of command lines, no
 * matching, no event loop.
 *   bare_lister [proc root]
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* root = argc > 1 ? argv[1] : "/proc";
    char path[4096], buf[1024];
    volatile long seen = 0;
    for (;;) {
        DIR* dir = opendir(root);
        if (dir) {
            struct dirent* e;
            while ((e = readdir(dir)) != NULL) {
                if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
                snprintf(path, sizeof path, "%s/%s/stat", root, e->d_name);
                int fd = open(path, O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                if (read(fd, buf, sizeof buf) > 0) ++seen;
                close(fd);
            }
            closedir(dir);
        }
        struct timespec second = {1, 0};
        nanosleep(&second, NULL);
    }
    return 0;
}
