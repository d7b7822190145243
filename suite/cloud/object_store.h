// The object-store interface every cloud driver offers and the program uses.
// Keys are '/'-separated paths inside one bucket (S3) or container (Azure).
// Listing pages through the service's answers itself; uploads and downloads
// stream, so memory stays bounded whatever the object's size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud/streams.h"

namespace ZRCLOUD {

struct ObjectInfo {
    std::string key;
    std::uint64_t size = 0;
};

struct Listing {
    std::vector<ObjectInfo> objects;   // keys in the service's (lexicographic) order
    std::vector<std::string> folders;  // with a delimiter: the prefixes up to and including it
};

class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    // Checks that the bucket or container exists and that the credentials
    // open it (one small listing request).
    virtual void Check() = 0;
    // Every object whose key starts with `prefix`. With `delimiter` '/',
    // keys below the next '/' after the prefix are gathered into `folders`.
    virtual Listing List(const std::string& prefix, char delimiter = 0) = 0;
    // Stores the source's bytes under `key`, replacing an older object. The
    // object becomes visible whole or not at all; its content is checked
    // against what the service received.
    virtual void Put(const std::string& key, const ByteSource& source) = 0;
    // Stores, under `key`, the bytes `produce` writes into the sink it is
    // given, sending each part as soon as it is full (nothing goes to disk;
    // memory holds two parts). `sizeBound`, at least the size the object
    // will have, chooses the part size. The object becomes visible whole or
    // not at all, checked as Put checks it; the sink cannot be wound back.
    virtual void PutStreamed(const std::string& key, std::uint64_t sizeBound,
                             const std::function<void(ByteSink&)>& produce) = 0;
    // The same for bytes whose exact count, `size`, is known before the
    // first: where the service takes an object that large in one request
    // (and it is larger than a part), it goes up as one request whose body
    // is produced as it is sent, checked by the MD5 of the bytes sent
    // against the one the service took. `produce` is then run again from
    // the start for each attempt of the request, so it must write the same
    // bytes each time; bytes of another count fail the upload and store
    // nothing. Otherwise as PutStreamed with `size` as the bound.
    virtual void PutStreamedExact(const std::string& key, std::uint64_t size,
                                  const std::function<void(ByteSink&)>& produce) = 0;
    // Writes the object into `sink` and checks its content where the
    // service kept a checksum; returns its size.
    virtual std::uint64_t Get(const std::string& key, ByteSink& sink) = 0;
    // The object's size, or nothing when there is no such object.
    virtual std::optional<ObjectInfo> Head(const std::string& key) = 0;
    // Removes the object; a missing object is not an error.
    virtual void Delete(const std::string& key) = 0;
};

}  // namespace ZRCLOUD
