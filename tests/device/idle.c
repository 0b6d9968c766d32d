/* A long-running process of the device (quillerd, marlow.cgi, krelmond are copies of it):
 * BusyBox applets cannot stand in, since they dispatch on the name they are called by. */
#include <unistd.h>

int main(void) {
    for (;;)
        pause();
}
