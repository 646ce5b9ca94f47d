// The diagnostic trace: one printf-style message at a time, passed unchanged
// to the platform's debug output. Nothing reads it back and no result
// depends on it; a build with ZELTOURL_TRACE=0 leaves it out entirely.
#ifndef ZELTOURL_FRAME_TRACE_H
#define ZELTOURL_FRAME_TRACE_H

namespace zeltourl {

using TraceSink = void (*)(const char* message);

#if ZELTOURL_TRACE
void TraceReport(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
inline void TraceReport(const char* /*format*/, ...) {}
#endif

// Sends the trace somewhere else, for tests that read it; null restores the
// platform's channel. Returns the sink that was in place.
TraceSink SetTraceSink(TraceSink sink);

}  // namespace zeltourl

#endif
