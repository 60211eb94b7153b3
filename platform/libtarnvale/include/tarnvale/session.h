// Web session reader: the login session of the current CGI request.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Load the session named by ID, or with ID NULL the session of the current request
// (from the CGI environment). 0, or -1 with errno; the getters below then report
// no session.
int init_session(const char *id);

// Nonzero when the loaded session is authenticated.
int get_auth_success(void);

// The session's user name, owned by the reader; NULL when there is none.
const char *get_username(void);

// A keyed hash of TEXT bound to the session, allocated (the caller frees it);
// NULL with errno when there is no session.
char *get_session_hash(const char *text);

#ifdef __cplusplus
}
#endif
