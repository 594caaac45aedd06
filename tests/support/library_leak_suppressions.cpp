// Libraries whose memory the leak checker would report at exit although
// Halvix frees everything it owns of them:
//  - GStreamer and GLib keep process-wide caches (type system, registry,
//    thread pools) for the life of the process;
//  - GStreamer's DTLS elements leave OpenSSL state behind when a connection
//    is still shutting down as the process exits;
//  - GStreamer's SCTP plugin keeps the state of its SCTP stack (some 150 KB)
//    once a data channel has used it, and nothing frees it before exit;
//  - libx265 3.5 loses part of every encoder it opens (a parameter copy and
//    its row filters) even after x265_encoder_close;
//  - Mesa's software OpenGL driver keeps state of the screens it served
//    (named only when the driver stays loaded: see pinned_mesa_driver.h).
// The leak checker asks for this once per program, so it lives in this one
// object (HalvixLeakSuppressions), which a test program or benchmark that
// runs these libraries links: tests/CMakeLists.txt and bench/CMakeLists.txt
// name them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libcrypto.so\n"
         "leak:libgstsctp.so\n"
         "leak:libx265.so\n"
         "leak:swrast_dri.so\n"
         "leak:libGLX_mesa.so\n";
}
