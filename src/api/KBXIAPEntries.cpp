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

// The object items written out as the elements of a JSON array, each with its five
// fields and every value in its own text: under the entry keys with null for a
// missing one (Entries), or under the reply's keys leaving a missing one out (Reply).
enum class Keys { Entries, Reply };
void appendEntries(QByteArray &text, const KBXJsonView::Array &items, Keys keys)
{
    bool first = true;
    for (const KBXJsonView::Value item : items) {
        if (!item.isObject())
            continue;
        text += first ? "{" : ",{";
        first = false;
        const char *separator = "\"";
        for (const FieldNames &names : Names) {
            const KBXJsonView::Value value = item.value(QLatin1String(names.source));
            if (value.isUndefined() && keys == Keys::Reply)
                continue;
            text += separator;
            text += keys == Keys::Entries ? names.entry : names.source;
            text += "\":";
            text += value.isUndefined() ? QByteArrayView("null") : value.text();
            separator = ",\"";
        }
        text += '}';
    }
}
} // namespace

KBXIAPEntries KBXIAPEntries::ofReply(const KBXJsonViewRef &reply)
{
    KBXIAPEntries entries;
    const KBXJsonView::Value list = reply.value.value(QLatin1String("data"));
    if (list.isArray())
        entries.m_list = reply.with(list);
    return entries;
}

KBXIAPEntries KBXIAPEntries::compacted() const
{
    if (!m_list.view)
        return *this;
    QByteArray text("{\"data\":[");
    appendEntries(text, items(), Keys::Reply);
    text += "]}";
    // Values copied as they stand in a valid text form a valid text.
    const std::shared_ptr<const KBXJsonView> view = KBXJsonView::parse(text);
    if (!view)
        return *this;
    const KBXJsonViewRef reply = KBXJsonViewRef::rootOf(view);
    KBXIAPEntries entries;
    entries.m_list = reply.with(reply.value.value(QLatin1String("data")));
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

// The entries are written out with their values' own text and read back in one
// go, which costs far less than building them field by field, and copies every
// value exactly as the reply wrote it.
QJsonArray KBXIAPEntries::toArray() const
{
    QByteArray text;
    text.reserve(m_list.view ? m_list.value.text().size() : 2);
    text += '[';
    appendEntries(text, items(), Keys::Entries);
    text += ']';
    return QJsonDocument::fromJson(text).array();
}
