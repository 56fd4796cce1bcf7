// A JSON text read in place. Whatever the view accepts, QJsonDocument accepts and
// reads as the same values; reading any part of an accepted text stays inside it.

#include "KBXFuzz.h"

#include "util/KBXJsonView.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Reads every value the way the parsers do; each value's text lies inside the input.
void walk(const KBXJsonView &view, const KBXJsonView::Value &value, int depth)
{
    const QByteArrayView text = value.text();
    KBX_FUZZ_CHECK(text.data() >= view.text().constData()
                   && text.data() + text.size() <= view.text().constData() + view.text().size());
    (void)value.toString();
    (void)value.toDouble();
    (void)value.toBool();
    (void)value.value(QLatin1String("data"));
    if (depth > 64)
        return;
    for (const KBXJsonView::Value element : value.toArray())
        walk(view, element, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = KBXFuzz::bytes(data, size);
    KBXJsonView::Error error;
    const auto view = KBXJsonView::parse(input, &error);
    if (!view) {
        KBX_FUZZ_CHECK(!error.message.isEmpty() && error.offset >= 0 && error.offset <= input.size());
        return 0;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(input, &parseError);
    KBX_FUZZ_CHECK(parseError.error == QJsonParseError::NoError);
    KBX_FUZZ_CHECK(document.isObject() || document.isArray());
    const QJsonValue expected = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    KBX_FUZZ_CHECK(view->root().toJsonValue() == expected);
    walk(*view, view->root(), 0);
    return 0;
}
