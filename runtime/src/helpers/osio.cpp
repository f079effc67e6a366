// The operating-system layer of the library operations and its failures. See osio.h.
#include "wuna/runtime/helpers/osio.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "wuna/runtime/helpers/exceptions.h"
#include "wuna/runtime/helpers/methods.h"
#include "wuna/runtime/value.h"

namespace wuna::osio {

namespace {

// Holds the errno of the last failed call per thread, because errno itself may be overwritten by
// the clean-up calls that follow a failure. Success doesn't reset it, so it is meaningful only
// right after a Status::os result on the same thread.
thread_local int savedErrno = 0;

Status osError(int e) {
    savedErrno = e;
    return Status::os;
}

// A NUL-terminated copy of a path (C heap).
struct CPath {
    char* text = nullptr;
    ~CPath() { std::free(text); }
    // System calls stop at the first NUL, so a path with one inside would silently name another
    // file; with refuseNul it fails as EINVAL instead. Call this once per object, since a second
    // call would lose the first buffer.
    Status make(const char* path, size_t length, bool refuseNul) {
        if (refuseNul && std::memchr(path, 0, length)) return osError(EINVAL);
        text = static_cast<char*>(std::malloc(length + 1));
        if (!text) return Status::outOfMemory;
        std::memcpy(text, path, length);
        text[length] = 0;
        return Status::ok;
    }
};

Status copyOut(const char* text, size_t n, Owned* out) {
    // The extra byte holds a terminator that length leaves out, and it keeps the request above
    // zero bytes when n is 0. The caller frees the buffer with free.
    out->data = static_cast<uint8_t*>(std::malloc(n + 1));
    if (!out->data) return Status::outOfMemory;
    std::memcpy(out->data, text, n);
    out->data[n] = 0;
    out->length = n;
    return Status::ok;
}

Status statPath(const char* path, struct stat* st) {
    if (::stat(path, st) != 0) return osError(errno);
    return Status::ok;
}

}  // namespace

int lastErrno() { return savedErrno; }

// Reads until read returns 0 instead of asking for the size first, so pipes and files that grow
// meanwhile also work. The output is set only on success, is not NUL-terminated, and has a
// non-null buffer even for an empty file.
Status readFile(const char* path, size_t length, Owned* out) {
    CPath p;
    if (Status s = p.make(path, length, true); s != Status::ok) return s;
    int fd = ::open(p.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError(errno);
    uint8_t* data = nullptr;
    size_t size = 0, capacity = 0;
    for (;;) {
        if (size == capacity) {
            if (size > SIZE_MAX - 65536 - 128) {
                std::free(data);
                ::close(fd);
                return Status::outOfMemory;
            }
            // Growing by half again keeps the total copying proportional to the file size. The
            // capacity goes from 0 to 98432 (65536 + 32768 + 128), then to 246080.
            size_t grown = (size + 65536) + (size + 65536) / 2 + 128;
            auto* more = static_cast<uint8_t*>(std::realloc(data, grown));
            if (!more) {
                std::free(data);
                ::close(fd);
                return Status::outOfMemory;
            }
            data = more;
            capacity = grown;
        }
        ssize_t got = ::read(fd, data + size, capacity - size);
        // A signal arrived before any byte was read, so the same read is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Taken before free and close, either of which may change errno.
            int e = errno;
            std::free(data);
            ::close(fd);
            return osError(e);
        }
        if (got == 0) break;
        size += size_t(got);
    }
    ::close(fd);
    out->data = data;
    out->length = size;
    return Status::ok;
}

// With O_TRUNC the old content is gone before the first byte is written, so a failure midway
// leaves a partial file. The umask narrows the 0666 mode of a newly created file.
Status writeFile(const char* path, size_t length, const uint8_t* data, size_t n, bool append) {
    CPath p;
    if (Status s = p.make(path, length, true); s != Status::ok) return s;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(p.text, flags, 0666);
    if (fd < 0) return osError(errno);
    size_t done = 0;
    while (done < n) {
        ssize_t put = ::write(fd, data + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            int e = errno;
            ::close(fd);
            return osError(e);
        }
        // A write may accept fewer bytes than asked; the loop continues from the first byte not
        // yet written.
        done += size_t(put);
    }
    // Some file systems report a delayed write error only at close, so here its result decides
    // success.
    if (::close(fd) != 0) return osError(errno);
    return Status::ok;
}

// Every stat failure, including a denied permission or a dangling symbolic link, counts as
// missing. Only running out of memory gives a failing status.
Status kindOf(const char* path, size_t length, Kind* out) {
    *out = Kind::missing;
    if (std::memchr(path, 0, length)) return Status::ok;
    CPath p;
    if (Status s = p.make(path, length, false); s != Status::ok) return s;
    struct stat st;
    if (::stat(p.text, &st) != 0) return Status::ok;
    *out = S_ISREG(st.st_mode) ? Kind::file : S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
    return Status::ok;
}

Status getsize(const char* path, size_t length, uint64_t* out) {
    CPath p;
    if (Status s = p.make(path, length, true); s != Status::ok) return s;
    struct stat st;
    if (Status s = statPath(p.text, &st); s != Status::ok) return s;
    *out = uint64_t(st.st_size);
    return Status::ok;
}

Status chmod(const char* path, size_t length, uint32_t mode) {
    CPath p;
    if (Status s = p.make(path, length, true); s != Status::ok) return s;
    if (::chmod(p.text, mode) != 0) return osError(errno);
    return Status::ok;
}

Status replace(const char* from, size_t fromLength, const char* to, size_t toLength) {
    CPath a, b;
    if (Status s = a.make(from, fromLength, true); s != Status::ok) return s;
    if (Status s = b.make(to, toLength, true); s != Status::ok) return s;
    // Rename swaps an existing target atomically, but fails when the two paths lie on different
    // file systems.
    if (::rename(a.text, b.text) != 0) return osError(errno);
    return Status::ok;
}

// Creates the parents from left to right, then the last directory. For "/a/b/c/" the trailing
// slash is dropped (n = 6), the slashes at 2 and 4 yield "/a" and "/a/b" with mode 0777, and only
// "/a/b/c" gets the given mode.
Status makedirs(const char* path, size_t length, uint32_t mode, bool existOk) {
    CPath p;
    if (Status s = p.make(path, length, true); s != Status::ok) return s;
    size_t n = length;
    while (n > 1 && p.text[n - 1] == '/') n--;
    if (n == 1 && p.text[0] == '/') return existOk ? Status::ok : osError(EEXIST);
    p.text[n] = 0;
    // Starting at 1 skips a leading slash, which would otherwise give an empty parent name.
    for (size_t i = 1; i < n; i++) {
        if (p.text[i] != '/') continue;
        // The string is ended here for a moment so that the prefix can serve as a path; the slash
        // must be put back before the next step.
        p.text[i] = 0;
        Kind k = Kind::missing;
        if (Status s = kindOf(p.text, i, &k); s != Status::ok) return s;
        // EEXIST is tolerated because another process may create the parent between the check and
        // mkdir.
        if (k == Kind::missing && ::mkdir(p.text, 0777) != 0 && errno != EEXIST) {
            int e = errno;
            p.text[i] = '/';
            return osError(e);
        }
        p.text[i] = '/';
    }
    if (::mkdir(p.text, mode) == 0) return Status::ok;
    // Saved before kindOf, whose stat call may replace errno.
    int e = errno;
    if (existOk) {
        Kind k = Kind::missing;
        // existOk forgives the failure only if a directory is really there; a plain file of that
        // name still reports the mkdir error.
        if (kindOf(p.text, n, &k) == Status::ok && k == Kind::directory) return Status::ok;
    }
    return osError(e);
}

Status getcwd(Owned* out) {
    size_t size = 256;
    for (;;) {
        char* buf = static_cast<char*>(std::malloc(size));
        if (!buf) return Status::outOfMemory;
        if (::getcwd(buf, size)) {
            out->data = reinterpret_cast<uint8_t*>(buf);
            out->length = std::strlen(buf);
            return Status::ok;
        }
        int e = errno;
        std::free(buf);
        // ERANGE means the buffer was too small, so the loop retries with 512, 1024 and so on;
        // other errors end it.
        if (e != ERANGE) return osError(e);
        size *= 2;
    }
}

Status getenv(const char* name, size_t length, Owned* out, bool* found) {
    CPath p;
    if (Status s = p.make(name, length, false); s != Status::ok) return s;
    // The result points into the environment, which later changes may invalidate, hence the copy
    // below. An unset name returns ok with found false and out untouched, while a variable set to
    // empty text counts as found.
    const char* v = std::getenv(p.text);
    *found = v != nullptr;
    if (!v) return Status::ok;
    return copyOut(v, std::strlen(v), out);
}

// Works on the text alone, without looking at the disk. "/a/./b/../c" grows to "/a", skips the
// dot, grows to "/a/b", falls back to "/a" and ends as "/a/c". The result starts with a slash and
// has no trailing one, except for the root.
Status normalized(const char* path, size_t length, Owned* out) {
    // Input without a leading slash gains one, so the room needed is length + 1 plus the
    // terminator.
    char* text = static_cast<char*>(std::malloc(length + 2));
    if (!text) return Status::outOfMemory;
    size_t k = 0;
    size_t i = 0;
    while (i < length) {
        while (i < length && path[i] == '/') i++;
        size_t start = i;
        while (i < length && path[i] != '/') i++;
        size_t n = i - start;
        if (n == 0 || (n == 1 && path[start] == '.')) continue;
        // Drops the last component and then its slash. At the root k is already 0, so ".." has no
        // effect there.
        if (n == 2 && path[start] == '.' && path[start + 1] == '.') {
            while (k > 0 && text[k - 1] != '/') k--;
            if (k > 0) k--;
            continue;
        }
        text[k++] = '/';
        std::memcpy(text + k, path + start, n);
        k += n;
    }
    if (k == 0) text[k++] = '/';
    text[k] = 0;
    out->data = reinterpret_cast<uint8_t*>(text);
    out->length = k;
    return Status::ok;
}

// Resolves the longest prefix that exists and appends the rest as text. If "/link" points to
// "/data" and "/link/new/f" does not exist, n goes from 11 to 9 to 5, "/link" resolves, and
// "/new/f" is added to give "/data/new/f".
Status realpath(const char* path, size_t length, Owned* out) {
    size_t given = ::strnlen(path, length);
    Owned start;
    if (given > 0 && path[0] == '/') {
        if (Status s = copyOut(path, given, &start); s != Status::ok) return s;
    } else {
        Owned cwd;
        if (Status s = getcwd(&cwd); s != Status::ok) return s;
        start.data = static_cast<uint8_t*>(std::malloc(cwd.length + given + 2));
        if (!start.data) {
            std::free(cwd.data);
            return Status::outOfMemory;
        }
        std::memcpy(start.data, cwd.data, cwd.length);
        size_t k = cwd.length;
        // A current directory of "/" already ends in a slash.
        if (k == 0 || start.data[k - 1] != '/') start.data[k++] = '/';
        std::memcpy(start.data + k, path, given);
        k += given;
        start.data[k] = 0;
        start.length = k;
        std::free(cwd.data);
    }
    char* text = reinterpret_cast<char*>(start.data);
    size_t n = start.length;
    char resolved[PATH_MAX];
    for (;;) {
        // When n equals start.length this is the terminator, which both branches above allocate,
        // so the write stays inside the buffer.
        char saved = text[n];
        text[n] = 0;
        bool ok = ::realpath(n ? text : "/", resolved) != nullptr;
        text[n] = saved;
        if (ok) break;
        // Not even the root resolved, so only the textual clean-up remains.
        if (n == 0 || (n == 1 && text[0] == '/')) {
            Status s = normalized(text, start.length, out);
            std::free(start.data);
            return s;
        }
        size_t slash = n;
        while (slash > 0 && text[slash - 1] != '/') slash--;
        // Cuts the last component with its slash, but keeps the slash if it is the root: "/foo"
        // becomes "/", not an empty string.
        n = slash > 1 ? slash - 1 : (slash == 1 ? 1 : 0);
    }
    if (n == start.length) {
        std::free(start.data);
        return copyOut(resolved, std::strlen(resolved), out);
    }
    size_t head = std::strlen(resolved);
    size_t rest = start.length - n;
    char* joined = static_cast<char*>(std::malloc(head + rest + 2));
    if (!joined) {
        std::free(start.data);
        return Status::outOfMemory;
    }
    std::memcpy(joined, resolved, head);
    // The rest often begins with a slash too; normalized collapses the double one and also handles
    // dots in the unresolved part.
    joined[head] = '/';
    std::memcpy(joined + head + 1, text + n, rest);
    Status s = normalized(joined, head + 1 + rest, out);
    std::free(joined);
    std::free(start.data);
    return s;
}

// Wall-clock seconds since 1970, so values can go backwards when the system clock is set.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace wuna::osio

namespace wuna::helpers {

namespace {

using value::Value;

errors::Kind kindOfErrno(int e) {
    switch (e) {
    case EPERM:
    case EACCES: return errors::Kind::PermissionError;
    case ENOENT: return errors::Kind::FileNotFoundError;
    case EEXIST: return errors::Kind::FileExistsError;
    case ENOTDIR: return errors::Kind::NotADirectoryError;
    case EISDIR: return errors::Kind::IsADirectoryError;
    default: return errors::Kind::OSError;
    }
}


}  // namespace

bool osFail(Ctx* ctx, int32_t site, Status error, PathArg path) {
    return osFail2(ctx, site, error, path, PathArg{Value::none(), false});
}

// Returns false in every case, so a caller can return the result directly. Call it before another
// osio failure on this thread replaces the saved errno.
bool osFail2(Ctx* ctx, int32_t site, Status error, PathArg path, PathArg second) {
    if (error == Status::outOfMemory) {
        failOutOfMemory(ctx, site);
        return false;
    }
    int e = osio::lastErrno();
    const char* text = std::strerror(e);
    if (!text) text = "Unknown error";
    value::Str* message = value::newStr(text, std::strlen(text));
    if (!message) {
        failOutOfMemory(ctx, site);
        return false;
    }
    Value items[5] = {Value::pint(e), Value::of(value::TagStr, message), path.path, Value::none(),
                      second.path};
    // Passes a prefix of items: two without a path, three with one, five with two. The none in the
    // fourth slot only holds its place before the second path.
    uint64_t n = second.has ? 5 : path.has ? 3 : 2;
    raiseWith(ctx, site, kindOfErrno(e), items, n);
    // Only the message was created here, so only its reference is dropped.
    value::decref(items[1]);
    return false;
}

// On failure start is the lead byte and end is exclusive: E2 82 at the end of the data gives 0 to
// 2, while E2 82 28 gives 0 to 2 as an invalid continuation. The error is left alone on success.
bool checkUtf8(const uint8_t* s, size_t n, Utf8Error* error) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t need;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // The narrower limits apply to the second byte only. They reject overlong forms after
            // E0 and F0, surrogates after ED, and code points above 10FFFF after F4.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            *error = {i, i + 1, "invalid start byte"};
            return false;
        }
        for (size_t k = 1; k <= need; k++) {
            if (i + k >= n) {
                *error = {i, n, "unexpected end of data"};
                return false;
            }
            uint8_t first = k == 1 ? lo : 0x80, last = k == 1 ? hi : 0xBF;
            if (s[i + k] < first || s[i + k] > last) {
                *error = {i, i + k, "invalid continuation byte"};
                return false;
            }
        }
        i += need + 1;
    }
    return true;
}

bool textResult(Ctx* ctx, int32_t site, const uint8_t* bytes, size_t length, bool translate,
                Value* out) {
    Utf8Error bad{};
    if (!checkUtf8(bytes, length, &bad)) {
        value::Str* encoding = value::newStr("utf-8", 5);
        value::Bytes* data = value::newOwnedBytes(length);
        value::Str* reason = value::newStr(bad.reason, std::strlen(bad.reason));
        // All three objects are needed for the decode error; if one is missing, out of memory is
        // raised and those that were made are still released below.
        bool made = encoding && data && reason;
        if (data) {
            data->h.flags |= value::FlagImmutable;
            if (length) std::memcpy(data->data, bytes, length);
        }
        Value items[5] = {Value::of(value::TagStr, encoding), Value::of(value::TagBytes, data),
                          Value::pint(int64_t(bad.start)), Value::pint(int64_t(bad.end)),
                          Value::of(value::TagStr, reason)};
        if (made) raiseWith(ctx, site, errors::Kind::UnicodeDecodeError, items, 5);
        else failOutOfMemory(ctx, site);
        if (encoding) value::decref(items[0]);
        if (data) value::decref(items[1]);
        if (reason) value::decref(items[4]);
        return false;
    }
    // Text without a carriage return needs no rewriting, so it skips the extra buffer.
    if (!translate || !std::memchr(bytes, '\r', length))
        return strResult(ctx, site, bytes, length, out);
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(length + 1));
    if (!copy) {
        failOutOfMemory(ctx, site);
        return false;
    }
    size_t k = 0;
    for (size_t i = 0; i < length; i++) {
        if (bytes[i] != '\r') {
            copy[k++] = bytes[i];
            continue;
        }
        copy[k++] = '\n';
        // A CR with its LF counts as one line end: "a\r\nb\rc" becomes "a\nb\nc", six bytes to
        // five, so the copy never outgrows the input.
        if (i + 1 < length && bytes[i + 1] == '\n') i++;
    }
    bool ok = strResult(ctx, site, copy, k, out);
    std::free(copy);
    return ok;
}

}  // namespace wuna::helpers
