#pragma once

// GStreamer and GLib keep process-wide caches (type system, registry,
// thread pools) for the life of the process and never free them, and
// GStreamer's DTLS elements leave OpenSSL state behind when a connection is
// still shutting down as the process exits; the leak checker would report
// them at exit. Include this header in exactly one
// file of a test program that runs the GStreamer engine.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libcrypto.so\n";
}
