/*
 * Runs the registered tests between GStreamer's setup and teardown.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

int
main (int argc, char **argv)
{
  // Removes GStreamer's own options before GoogleTest parses argv.
  gst_init (&argc, &argv);
  ::testing::InitGoogleTest (&argc, argv);
  int ret = RUN_ALL_TESTS ();
  gst_deinit ();
  return ret;
}
