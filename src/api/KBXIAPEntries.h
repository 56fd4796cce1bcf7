#pragma once

#include "util/KBXJsonView.h"

#include <QJsonArray>

// The in-app purchases of one "addons" reply, read in place. Each object item of
// the reply's "data" array is one entry; an entry's five fields are read from the
// item under the reply's own key names (a missing key reads as undefined, which
// every reader takes as null). toArray() gives the same entries as dictionaries
// with the five keys, as the single-app request delivers them.
class KBXIAPEntries {
public:
    enum class Field { Title, Category, AdamId, PurpleSoftwareAdamIds, Status };

    KBXIAPEntries() = default;
    // The entries of a reply (none when it has no "data" array), read in place.
    static KBXIAPEntries ofReply(const KBXJsonViewRef &reply);
    // The same entries in a text of their own that holds only their five fields,
    // under the reply's key names and with the reply's own value texts.
    KBXIAPEntries compacted() const;
    // The entries as a list to keep: a reply larger than KeepReplyBytes is not kept
    // alive for them, they are copied out (compacted()).
    KBXIAPEntries forKeeping() const { return heldBytes() > KeepReplyBytes ? compacted() : *this; }
    static constexpr qsizetype KeepReplyBytes = 64 * 1024;

    // The items of the list; those that are not objects are no entries.
    KBXJsonView::Array items() const { return m_list.value.toArray(); }
    static KBXJsonView::Value field(const KBXJsonView::Value &item, Field field);
    // A field's key in an entry of toArray().
    static QLatin1StringView entryKey(Field field);

    // The entries as dictionaries with the keys "title", "category", "adamId",
    // "purpleSoftwareAdamIds" and "status", each value copied as the reply wrote it
    // (JSON null for a missing one).
    QJsonArray toArray() const;
    // The size of the reply text these entries keep alive (0 for none).
    qsizetype heldBytes() const { return m_list.view ? m_list.view->text().size() : 0; }

private:
    KBXJsonViewRef m_list; // the "data" array, or undefined
};
