#include "PageReader.h"

#include <cstring>

namespace tessaro::pdf {
namespace {

// Mixes one more value into a digest (FNV-1a over its bytes).
std::uint64_t mix(std::uint64_t digest, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        digest = (digest ^ bytes[i]) * 0x100000001b3ull;
    }
    return digest;
}

template <typename T>
std::uint64_t mixValue(std::uint64_t digest, const T& value) {
    return mix(digest, &value, sizeof value);
}

// Deeper than any resource dictionary nests; a deeper one is not digested.
constexpr int kMaxDigestDepth = 32;

}  // namespace

std::optional<std::uint64_t> digestOf(const Object& object, int depth) {
    if (depth > kMaxDigestDepth) {
        return std::nullopt;
    }
    ObjType type = object.getType();
    if (type == objNone) {
        type = objNull;  // no resources, however poppler marks it
    }
    std::uint64_t digest = mixValue(0xcbf29ce484222325ull, type);
    switch (type) {
        case objBool:
            return mixValue(digest, object.getBool());
        case objInt:
            return mixValue(digest, object.getInt());
        case objInt64:
            return mixValue(digest, object.getInt64());
        case objReal:
            return mixValue(digest, object.getReal());
        case objString:
        case objHexString:
            return mix(digest, object.getString()->c_str(),
                       static_cast<std::size_t>(object.getString()->getLength()));
        case objName:
            return mix(digest, object.getName(), std::strlen(object.getName()));
        case objRef:
            return mixValue(mixValue(digest, object.getRef().num), object.getRef().gen);
        case objArray: {
            const Array* array = object.getArray();
            for (int i = 0; i < array->getLength(); ++i) {
                std::optional<std::uint64_t> item = digestOf(array->getNF(i), depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                digest = mixValue(digest, *item);
            }
            return digest;
        }
        case objDict: {
            const Dict* dict = object.getDict();
            std::uint64_t entries = 0;
            for (int i = 0; i < dict->getLength(); ++i) {
                std::optional<std::uint64_t> value = digestOf(dict->getValNF(i), depth + 1);
                if (!value) {
                    return std::nullopt;
                }
                const char* key = dict->getKey(i);
                entries += mixValue(mix(0xcbf29ce484222325ull, key, std::strlen(key)), *value);
            }
            return mixValue(digest, entries);
        }
        case objNull:
            return digest;
        default:
            // A stream or a parser's marker has no place in a resource
            // dictionary as written.
            return std::nullopt;
    }
}

void keepFrame(Page& page, PageFrame& frame, bool sound) {
    const PDFRectangle* crop = page.getCropBox();
    frame.cropX1 = crop->x1;
    frame.cropY1 = crop->y1;
    frame.cropX2 = crop->x2;
    frame.cropY2 = crop->y2;
    frame.rotate = page.getRotate();
    std::optional<std::uint64_t> resources = digestOf(*page.getResourceDictObject());
    frame.resources = resources.value_or(0);
    // Annotations are drawn by poppler's page object. Reading them here
    // raises no error of the page's: an error stops the frame from being
    // used, and the page's display then raises it as before.
    PageErrors scratch;
    CollectPageErrors collect(&scratch);
    Object annotations = page.getAnnotsObject();
    const bool none =
        annotations.isNull() || (annotations.isArray() && annotations.arrayGetLength() == 0);
    frame.byObject = sound && resources.has_value() && none && scratch.count == 0;
}

}  // namespace tessaro::pdf
