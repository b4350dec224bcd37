// The rig's Linux TUN devices.
#include "tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int OpenTunIn(const char* netns, const char* device)
{
    int fd = -1;
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open((std::string("/var/run/netns/") + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
        // The device belongs to the namespace the thread is in at this open, so setns must come
        // first; the descriptor keeps working after the return home.
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq request;
        std::memset(&request, 0, sizeof(request));
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The zeroed last byte keeps the name terminated; beyond 15 characters it is cut.
        std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
        if (fd >= 0 && ioctl(fd, TUNSETIFF, &request) != 0) {
            int error = errno;
            close(fd);
            fd = -1;
            errno = error;
        }
        int error = errno;
        // Going on would leave this thread, and threads it starts, in the other namespace.
        if (setns(home, CLONE_NEWNET) != 0) {
            std::perror("rig: back to the own network namespace");
            std::exit(1);
        }
        errno = error;
    }
    // The closes below may overwrite the errno that Carry prints.
    int error = errno;
    if (home >= 0) {
        close(home);
    }
    if (there >= 0) {
        close(there);
    }
    errno = error;
    return fd;
}

size_t ReadPacket(int fd, uint8_t* buffer, size_t size)
{
    pollfd p{fd, POLLIN, 0};
    // The timeout lets Pump recheck its stop flag on an idle device; a poll error also counts as
    // no packet.
    if (poll(&p, 1, 100) <= 0 || (p.revents & POLLIN) == 0) {
        return 0;
    }
    ssize_t n = read(fd, buffer, size);
    return n > 0 ? (size_t)n : 0;
}

// One write is one packet, so a short count means failure.
bool WritePacket(int fd, const uint8_t* data, size_t length) { return write(fd, data, length) == (ssize_t)length; }

void CloseTun(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}
