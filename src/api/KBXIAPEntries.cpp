#include "api/KBXIAPEntries.h"

#include <QJsonDocument>

namespace {
// Where each field of an entry comes from in a reply item. Plain constant data:
// this runs on the network thread too, which may still be finishing a transfer
// while static objects are torn down at exit.
struct FieldNames {
    const char *entry;
    const char *source;
};
constexpr FieldNames Names[] = {
    {"title", "referenceName"},
    {"category", "addOnType"},
    {"adamId", "adamId"},
    {"purpleSoftwareAdamIds", "purpleSoftwareAdamIds"},
    {"status", "iTunesConnectStatus"},
};
} // namespace

KBXIAPEntries KBXIAPEntries::ofReply(const KBXJsonViewRef &reply)
{
    KBXIAPEntries entries;
    const KBXJsonView::Value list = reply.value.value(QLatin1String("data"));
    if (list.isArray())
        entries.m_list = reply.with(list);
    return entries;
}

KBXJsonView::Value KBXIAPEntries::field(const KBXJsonView::Value &item, Field field)
{
    return item.value(QLatin1String(Names[int(field)].source));
}

QLatin1StringView KBXIAPEntries::entryKey(Field field)
{
    return QLatin1StringView(Names[int(field)].entry);
}

// Each entry is written out with its values' own text and read back in one go,
// which costs far less than building it field by field, and copies every value
// exactly as the reply wrote it.
QJsonArray KBXIAPEntries::toArray() const
{
    QByteArray text;
    text.reserve(m_list.view ? m_list.value.text().size() : 2);
    text += '[';
    for (const KBXJsonView::Value item : items()) {
        if (!item.isObject())
            continue;
        text += text.size() > 1 ? ",{" : "{";
        const char *separator = "\"";
        for (const FieldNames &names : Names) {
            const KBXJsonView::Value value = item.value(QLatin1String(names.source));
            text += separator;
            text += names.entry;
            text += "\":";
            text += value.isUndefined() ? QByteArrayView("null") : value.text();
            separator = ",\"";
        }
        text += '}';
    }
    text += ']';
    return QJsonDocument::fromJson(text).array();
}
