// The support library: plain functions most programs of the appliance link.
//
// Conventions shared by every family below:
//  - handles are opaque; 0 is success, -1 or NULL is failure with errno set;
//  - a "valid" test gives 0 while a live process holds the name;
//  - a function whose family is not built on this platform yet fails with -1 or
//    NULL and errno ENOSYS; it never pretends to succeed.
#pragma once

#include "tarnvale/xmldb.h"
#include "tarnvale/tallyd.h"
#include "tarnvale/users.h"
#include "tarnvale/serial.h"
#include "tarnvale/proc.h"
#include "tarnvale/pidfile.h"
#include "tarnvale/pvctl.h"
#include "tarnvale/alert.h"
#include "tarnvale/strings.h"
#include "tarnvale/network.h"
#include "tarnvale/zipstream.h"
#include "tarnvale/session.h"
#include "tarnvale/password.h"
