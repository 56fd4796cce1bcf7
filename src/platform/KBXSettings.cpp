#include "platform/KBXSettings.h"

#include "platform/KBXPaths.h"
#include "util/KBXLog.h"

#include <QFileInfo>

namespace {
KBXSettings *g_shared = nullptr;
bool g_ownsShared = false;
} // namespace

namespace {
// The settings hold the trust value that lets a sign-in skip verification: the file
// (and a folder made for it) is the user's alone. An existing file keeps the mode it
// has when rewritten, so creating it private here is enough.
const QString &privateFile(const QString &filePath)
{
    if (!filePath.isEmpty()) {
        const QString folder = QFileInfo(filePath).absolutePath();
        if (!QFileInfo::exists(folder))
            KBXPaths::makePrivateDir(folder);
        KBXPaths::makePrivateFile(filePath);
    }
    return filePath;
}
} // namespace

KBXSettings::KBXSettings(const QString &filePath, QObject *parent)
    : QObject(parent), m_settings(std::make_unique<QSettings>(privateFile(filePath), QSettings::IniFormat))
{
}

KBXSettings::~KBXSettings()
{
    {
        QMutexLocker lock(&m_mutex);
        m_settings->sync();
    }
    if (g_shared == this) {
        g_shared = nullptr;
        g_ownsShared = false;
    }
}

KBXSettings *KBXSettings::shared()
{
    if (!g_shared) {
        g_shared = new KBXSettings(KBXPaths::settingsFile());
        g_ownsShared = true;
    }
    return g_shared;
}

void KBXSettings::setShared(KBXSettings *settings)
{
    if (g_ownsShared && g_shared != settings)
        delete g_shared;
    g_shared = settings;
    g_ownsShared = false;
}

QVariant KBXSettings::value(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->value(key);
}

QString KBXSettings::string(const QString &key) const
{
    const QVariant v = value(key);
    if (!v.isValid() || v.metaType().id() != QMetaType::QString)
        return QString();
    return v.toString();
}

bool KBXSettings::contains(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->contains(key);
}

void KBXSettings::setValue(const QString &key, const QVariant &value)
{
    {
        QMutexLocker lock(&m_mutex);
        // An unchanged value leaves the file alone: the next flush has nothing to write.
        if (!m_settings->contains(key) || m_settings->value(key) != value)
            m_settings->setValue(key, value);
    }
    Q_EMIT changed(key);
}

void KBXSettings::setString(const QString &key, const QString &value)
{
    if (value.isNull())
        remove(key);
    else
        setValue(key, value);
}

void KBXSettings::remove(const QString &key)
{
    {
        QMutexLocker lock(&m_mutex);
        m_settings->remove(key);
    }
    Q_EMIT changed(key);
}

void KBXSettings::setDate(const QString &key, const QDateTime &value)
{
    if (!value.isValid()) {
        remove(key);
        return;
    }
    setValue(key, QVariant::fromValue<qint64>(value.toMSecsSinceEpoch()));
}

QDateTime KBXSettings::date(const QString &key) const
{
    const QVariant v = value(key);
    if (v.metaType().id() == QMetaType::QDateTime)
        return v.toDateTime();
    bool ok = false;
    const qint64 ms = v.toLongLong(&ok);
    if (!v.isValid() || !ok)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

bool KBXSettings::flush()
{
    QMutexLocker lock(&m_mutex);
    m_settings->sync();
    // Written through a new file each time: keep it private should it have been replaced.
    if (QFileInfo::exists(m_settings->fileName()))
        KBXPaths::makePrivateFile(m_settings->fileName());
    if (m_settings->status() != QSettings::NoError) {
        KBXLogError(QStringLiteral("Could not write the settings file %1").arg(m_settings->fileName()));
        return false;
    }
    return true;
}

QString KBXSettings::filePath() const { return m_settings->fileName(); }
