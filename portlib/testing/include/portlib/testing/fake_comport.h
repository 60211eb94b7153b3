// Test helper: a serial line in memory behind the comport interface. Reads come
// from a script the test feeds, writes are recorded (and can be refused or taken
// only in part), settings are recorded as given, the modem bits are whatever the
// test puts there. Open and close take effect at once.
#pragma once

#include "portlib/comport.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

struct fake_comport {
    struct comport *port;
    std::string path;

    bool open = false;
    bool min_opened = false;  // open only through min_open
    int open_calls = 0, close_calls = 0, min_open_calls = 0, min_close_calls = 0;
    int open_errno = 0;       // nonzero: open and min_open fail with it

    // Reads: the bytes waiting, then end of file once eof is set and they are gone;
    // with nothing waiting a read fails with read_errno (EAGAIN unless changed).
    std::string input;
    bool eof = false;
    int read_errno = 0;

    // Writes: every byte the line took, in order.
    std::string output;
    size_t write_limit = SIZE_MAX;  // most bytes one write takes
    int write_errno = 0;            // nonzero: writes fail with it
    unsigned write_calls = 0;

    // Settings as last given (the interface's own codes, unchecked).
    uint32_t speed = 9600, charsize = 8, parity = COMPORT_PARITY_NONE, stopbits = COMPORT_STOPBITS_1;
    uint32_t flow = COMPORT_FLOW_NONE, dtrmode = COMPORT_DTR_ALWAYSON;
    int setting_errno = 0;  // nonzero: setters fail with it and record nothing

    uint32_t signals = 0;                // what get_signals gives; set_signals replaces it
    std::vector<uint32_t> signal_writes; // every set_signals value
    int signal_errno = 0;                // nonzero: set_signals fails with it

    unsigned breaks = 0;
    bool active_user = false;
    bool rx_enabled = false, tx_enabled = false;
};

// A fake with every slot; fake_comport_create_bare leaves the optional slots empty.
int fake_comport_create(struct comport **out, const char *path, comport_event_cb read_cb,
                        comport_event_cb write_cb, void *owner);
int fake_comport_create_bare(struct comport **out, const char *path, comport_event_cb read_cb,
                             comport_event_cb write_cb, void *owner);
struct fake_comport *fake_comport_of(struct comport *port);

// Queue bytes for reading (and, with EOF, end of file after them).
void fake_comport_feed(struct comport *port, const std::string &bytes, bool eof = false);
// Call the read (write) callback once when reads (writes) are enabled and the line
// is open; gives whether it was called.
bool fake_comport_fire_read(struct comport *port);
bool fake_comport_fire_write(struct comport *port);

// Make comport_create build fakes (until uninstall); the live ones can be found by path.
void fake_comport_install();
void fake_comport_uninstall();
struct fake_comport *fake_comport_find(const std::string &path);
