// Families whose first caller builds them: until then every call fails with ENOSYS.
#include "internal.h"

extern "C" {

// Gives the functions of these families bodies that link but do no work, so programs calling them
// build and see an ordinary failure, mostly -1 or NULL with errno ENOSYS. The functions that
// create a handle return NULL, so there is no object for the others to act on, and the two void
// functions have nothing to release.
int tarnvale_serial_isnmea(xmldb *, int) { TARNVALE_ENOSYS(-1); }
char *tarnvale_get_port_users_for_port(int) { TARNVALE_ENOSYS(nullptr); }
int tarnvale_disconnect_port_users(const char *, int, int *) { TARNVALE_ENOSYS(-1); }

pvctl *pvctl_open(void) { TARNVALE_ENOSYS(nullptr); }
int pvctl_xml_request(pvctl *, const xml_tree *, pvctl_reply_fn, void *) { TARNVALE_ENOSYS(-1); }
int pvctl_reserve_port(pvctl *, const char *, const char *) { TARNVALE_ENOSYS(-1); }
void pvctl_close(pvctl *) {}

xml_alert *xml_alert_create(const char *, const char *) { TARNVALE_ENOSYS(nullptr); }
xml_element *xml_alert_root(xml_alert *) { TARNVALE_ENOSYS(nullptr); }
int xml_alert_save(xml_alert *, const char *, int) { TARNVALE_ENOSYS(-1); }
void xml_alert_free(xml_alert *) {}

int tarnvale_network_getinterfaces(struct tarnvale_netif *, int, int) { TARNVALE_ENOSYS(-1); }

zipstream *zipstream_new(zipstream_write_fn, void *) { TARNVALE_ENOSYS(nullptr); }
int zipstream_entry(zipstream *, const char *, const struct stat *) { TARNVALE_ENOSYS(-1); }
int zipstream_write(zipstream *, const void *, size_t) { TARNVALE_ENOSYS(-1); }
int zipstream_close(zipstream *) { TARNVALE_ENOSYS(-1); }

int init_session(const char *) { TARNVALE_ENOSYS(-1); }
// Not authenticated: a missing session reader must never admit anyone.
int get_auth_success(void)
{
    // Returns 0 rather than the -1 used elsewhere, because a caller testing for nonzero would take
    // -1 as a successful login.
    errno = ENOSYS;
    return 0;
}
const char *get_username(void) { TARNVALE_ENOSYS(nullptr); }
char *get_session_hash(const char *) { TARNVALE_ENOSYS(nullptr); }

} // extern "C"
