/* A plain C99 client of libkedlinkcan: opens CAN port 0 of the gateway at argv[1], configures it,
 * registers a receive callback and its end-of-read callback, writes one frame, reads an error text
 * and closes, printing one line per step. Exit status 0 when every step gave what it should, 1
 * otherwise, 2 for a wrong command line. */
#include <KedLinkDllCan.h>
#include <stdio.h>
#include <string.h>

/* A receiver that collects frames hands them on at the end of each read. */
static int collected = 0;
static void on_frame(uint32_t id, const char* data, int length, int flags, int handle, int seconds, int microseconds) {
    (void)id;
    (void)data;
    (void)length;
    (void)flags;
    (void)handle;
    (void)seconds;
    (void)microseconds;
    ++collected;
}
static void on_batch_end(int handle) {
    (void)handle;
    collected = 0;
}

static int check(const char* name, int result, int expected) {
    printf("%s %d\n", name, result);
    return result == expected;
}

int main(int argc, char** argv) {
    int handle = -1;
    int seconds = 0;
    int microseconds = 0;
    char text[64];
    const char data[2] = {0x11, 0x22};
    int ok = 1;

    if (argc != 2)
        return 2;
    ok = ok && check("open", CANOpenDevice(&handle, 0, 1, 0, argv[1], 2000), 0);
    /* The first open of a process gets handle 1. */
    ok = ok && check("handle", handle, 1);
    ok = ok && check("globals", CANSetGlobals(handle, 500000, 0, 1, 0, 0), 0);
    ok = ok && check("batch end", CANSetBatchEndCallback(handle, on_batch_end), 0);
    ok = ok && check("callback", CANSetCallbackEx(handle, on_frame), 0);
    ok = ok && check("alive", CANStartAlive(handle, 5), 0);
    ok = ok && check("state", CANDeviceConnectState(handle), 3);
    ok = ok && check("write", CANWriteEx(handle, 0x123, data, 2, 1, &seconds, &microseconds), 0);
    ok = ok && check("text", CANErrorMessage(0x900000, text, (int)sizeof text), 25);
    ok = ok && strcmp(text, "Device handle is invalid") == 0;
    ok = ok && check("close", CANCloseDevice(handle), 0);
    ok = ok && check("close again", CANCloseDevice(handle), 0x900000);
    printf("version %s\n", gsDLLVersionString);
    return ok ? 0 : 1;
}
