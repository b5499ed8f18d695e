/* The URI handler of the vantrel element (vantrel:// and vantrel-file://). */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* The GstURIHandler interface's init function. */
void gst_vantrel_uri_handler_init (gpointer g_iface, gpointer data);

G_END_DECLS
