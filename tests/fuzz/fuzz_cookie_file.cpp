// The cookie file. The input is written as the jar's file and loaded: a damaged file
// gives an empty jar; otherwise every cookie has a name and a domain, an expiry,
// and survives the line format. Each line is also read on its own.

#include "KBXFuzz.h"

#include "api/KBXCookieJar.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {
void checkLine(const KBXCookie &cookie)
{
    KBXCookie again;
    KBX_FUZZ_CHECK(KBXCookieJar::fromLine(KBXCookieJar::toLine(cookie), &again));
    // An empty path is written as the root path.
    KBXCookie expected = cookie;
    if (expected.path.isEmpty())
        expected.path = QStringLiteral("/");
    KBX_FUZZ_CHECK(again == expected);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KBXFuzz::setUpOnce();
    // In memory where the system offers it: the jar writes its file back on the way out.
    static QTemporaryDir folder(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/korbex-fuzz-XXXXXX")
                                                                         : QDir::tempPath() + QStringLiteral("/korbex-fuzz-XXXXXX"));
    const QString path = folder.filePath(QStringLiteral("cookies"));
    const QByteArray input = KBXFuzz::bytes(data, size);

    {
        QFile file(path);
        KBX_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        KBX_FUZZ_CHECK(file.write(input) == input.size());
    }
    {
        KBXCookieJar jar(path);
        for (const KBXCookie &cookie : jar.cookies()) {
            KBX_FUZZ_CHECK(!cookie.name.isEmpty());
            KBX_FUZZ_CHECK(!cookie.domain.isEmpty());
            KBX_FUZZ_CHECK(!cookie.isSessionCookie());
            checkLine(cookie);
        }
    }
    QFile::remove(path);

    for (const QByteArray &line : input.split('\n')) {
        KBXCookie cookie;
        if (KBXCookieJar::fromLine(line, &cookie))
            checkLine(cookie);
    }
    return 0;
}
