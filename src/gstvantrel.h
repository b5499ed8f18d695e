/* vantrel: a bin that plays stored recordings (chains of Matroska block
 * files) and single Matroska files as one continuous stream per track. */
#ifndef GST_VANTREL_H
#define GST_VANTREL_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VANTREL (gst_vantrel_get_type ())
#define GST_VANTREL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_VANTREL, GstVantrel))
#define GST_IS_VANTREL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_VANTREL))

typedef struct _GstVantrel
{
  GstBin parent;

  /*< private >*/
  gpointer priv;                /* the element's C++ state (gstvantrel.cc) */
} GstVantrel;

typedef struct _GstVantrelClass
{
  GstBinClass parent_class;
} GstVantrelClass;

GType gst_vantrel_get_type (void);

G_END_DECLS

#endif /* GST_VANTREL_H */
