#pragma once

#include "api/KBXIAPEntries.h"
#include "util/KBXJsonView.h"

#include <QJsonValue>
#include <QString>

class KBXStoreContext;

// Turns the replies of the catalogue, add-on and sales queries into stored objects.
// Each function works inside the write transaction whose context it is given and
// reads its input defensively: a value of an unexpected type counts as absent, and
// an entry that cannot be keyed (no usable id, a day that is not a date) is left
// out rather than stored under a wrong key. None of them throws or fails. The
// large replies (summary, sales) are read the same way from a QJsonValue or in
// place from a KBXJsonView.
namespace KBXReportParser {

// The text form of an id or catalogue value: text as it is, a number as its
// decimal text (123, not 123.0); anything else, JSON null included, gives none.
QString textOf(const QJsonValue &value);
// Like textOf(), but JSON null gives the empty text.
QString textOrEmptyForNull(const QJsonValue &value);

// The app summary reply: every summary with a ready version set becomes (or
// updates) the app of that id, owned by the team whose provider id is
// currentProviderId (no owner when there is no such team).
void parseSummary(KBXStoreContext &context, const QJsonValue &reply, const QString &currentProviderId);
void parseSummary(KBXStoreContext &context, const KBXJsonView::Value &reply, const QString &currentProviderId);

// The add-on entries of one app, as the client delivers them: an array of entry
// dictionaries, or the list read in place from its reply.
void parseIAPs(KBXStoreContext &context, const QJsonValue &entries);
void parseIAPs(KBXStoreContext &context, const KBXIAPEntries &entries);

// The sales time series. Returns whether a record was created or its units rose.
bool parseSales(KBXStoreContext &context, const QJsonValue &series);
bool parseSales(KBXStoreContext &context, const KBXJsonView::Value &series);

} // namespace KBXReportParser
