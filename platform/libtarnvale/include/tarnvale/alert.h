// Alert records: a small XML document describing one alert, saved for the
// appliance's alert handling, and element helpers for building it.
#pragma once

#include "xmltree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xml_alert xml_alert;

// A record of alert TYPE ("pattern", ...) for the configuration id ID
// ("config.alerts.alert2"). NULL with errno.
xml_alert *xml_alert_create(const char *type, const char *id);

// The record's root element, to which callers add their elements.
xml_element *xml_alert_root(xml_alert *alert);

// Save the record under NAME ("port03-pattern") and INDEX. 0, or -1 with errno.
int xml_alert_save(xml_alert *alert, const char *name, int index);

void xml_alert_free(xml_alert *alert);

// Append a child NAME with VALUE printed in decimal; the new element, or NULL.
xml_element *xml_element_add_int(xml_element *parent, const char *name, long value);

// Append a child NAME with text VALUE (NULL = no text); the new element, or NULL.
xml_element *xml_element_add_pair(xml_element *parent, const char *name, const char *value);

// The text of ELEMENT's attribute NAME or, when it has none, of its first child
// element NAME; NULL when neither exists. Owned by the tree.
const char *xml_get_string(const xml_element *element, const char *name);

#ifdef __cplusplus
}
#endif
