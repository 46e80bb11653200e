// AMSCAN_EXPORT marks what libamscan.so exports. The library is built with hidden visibility, so
// only the classes and functions of these headers carrying the mark are part of its ABI. The
// mark is the same for the library and its users: a user built with -fvisibility=hidden still
// refers to these symbols as the library's.
#ifndef AMSCAN_EXPORT_H_
#define AMSCAN_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define AMSCAN_EXPORT [[gnu::visibility("default")]]
#else
#define AMSCAN_EXPORT
#endif

#endif  // AMSCAN_EXPORT_H_
