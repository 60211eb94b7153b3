// Being built: these fail with ENOSYS until their sources land.
#include "internal.h"

extern "C" {

// Gives the library's store, permission, serial and process calls fixed results without touching a
// socket, a file, a process or the configuration tree. Calls that report errors pass the macro the
// failure value of their return type: nullptr for pointers, -1 for int and pid_t. Yes/no questions
// and counts answer 0, and the release calls do nothing.
tallyd_conn *tallyd_multiple_start_unix(int *) { TARNVALE_ENOSYS(nullptr); }
tallyd_conn *tallyd_get_multiple_start(void) { TARNVALE_ENOSYS(nullptr); }
void tallyd_get_multiple_end(tallyd_conn *) {}
char *tallyd_get_multiple(tallyd_conn *, const char *) { TARNVALE_ENOSYS(nullptr); }
int tallyd_push_multiple_text(tallyd_conn *, const char *, int, const char *) { TARNVALE_ENOSYS(-1); }
int tallyd_push_multiple_long(tallyd_conn *, const char *, int, long) { TARNVALE_ENOSYS(-1); }
int tallyd_push_text(const char *, int, const char *) { TARNVALE_ENOSYS(-1); }
int tallyd_delete_multiple(tallyd_conn *, const char *) { TARNVALE_ENOSYS(-1); }
int tallyd_dump_multiple(tallyd_conn *, const char *) { TARNVALE_ENOSYS(-1); }
int tallyd_subscribe_multiple(tallyd_conn *, const char *, const char *) { TARNVALE_ENOSYS(-1); }
int tallyd_next_notification(tallyd_conn *, int, struct tallyd_entry *) { TARNVALE_ENOSYS(-1); }
// The parameters are unnamed, so the caller's items and count keep their old values; check the
// result before using them.
int tallyd_array_parse(const char *, char ***, size_t *) { TARNVALE_ENOSYS(-1); }
void tallyd_array_free(char **, size_t) {}

tarnvale_users_permissions *tarnvale_users_load_permissions(xmldb *, uid_t, gid_t) { TARNVALE_ENOSYS(nullptr); }
void tarnvale_users_destroy_permissions_data(tarnvale_users_permissions *) {}
// The permission questions answer 0, which means denied, whoever the user is. They do not set
// errno, so a caller cannot tell this from a real refusal.
int tarnvale_users_isportallowed_with_perms(int, const tarnvale_users_permissions *) { return 0; }
int tarnvale_users_isoutletallowedbyaddress_with_perms(const char *, int, const tarnvale_users_permissions *) { return 0; }
int tarnvale_users_isoutletallowedbydevice_with_perms(const char *, int, const tarnvale_users_permissions *) { return 0; }
int tarnvale_users_isportadmin_with_perms(const tarnvale_users_permissions *) { return 0; }
// The port array is not written, so its contents mean nothing after the -1.
int tarnvale_users_getallowedports_with_perms(unsigned char *, size_t, const tarnvale_users_permissions *) { TARNVALE_ENOSYS(-1); }
int tarnvale_users_ispwingroup(const struct passwd *, const struct group *) { return 0; }
int roles_add_from_user(tarnvale_roles **, const xml_element *, const char *) { TARNVALE_ENOSYS(-1); }
int roles_has(const tarnvale_roles *, int) { return 0; }
void roles_free(tarnvale_roles *) {}

// A count of 0 looks the same as a machine without ports, as no error is reported.
unsigned tarnvale_serial_count(void) { return 0; }
unsigned tarnvale_cascaded_node_count(const xml_element *) { return 0; }
const char *tarnvale_serial_label(xmldb *, int) { TARNVALE_ENOSYS(nullptr); }

int tarnvale_proc_exec(const char *, char *const[]) { TARNVALE_ENOSYS(-1); }
pid_t tarnvale_proc_exec_nowait(const char *, char *const[], int) { TARNVALE_ENOSYS(-1); }
pid_t tarnvale_proc_exec_env_nowait(const char *, char *const[], char *const[], int) { TARNVALE_ENOSYS(-1); }
// No child is started and the two descriptor outputs stay unset, so they must not be read or
// closed after -1.
pid_t tarnvale_proc_execp_nowait_fds(const char *, char *const[], int, int *, int *) { TARNVALE_ENOSYS(-1); }
int tarnvale_proc_redir_std_null(void) { TARNVALE_ENOSYS(-1); }
pid_t tarnvale_proc_spawn(const struct tarnvale_proc_spec *) { TARNVALE_ENOSYS(-1); }

int tarnvale_pidfile_create(const char *) { TARNVALE_ENOSYS(-1); }
int tarnvale_pidfile_clear(const char *) { TARNVALE_ENOSYS(-1); }
int tarnvale_pidfile_valid(const char *) { TARNVALE_ENOSYS(-1); }
int tarnvale_pidfile_kill(const char *, int) { TARNVALE_ENOSYS(-1); }
int tarnvale_lockfile_valid(const char *) { TARNVALE_ENOSYS(-1); }

} // extern "C"
