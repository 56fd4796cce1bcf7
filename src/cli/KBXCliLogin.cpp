/*
 * Implements the login and login-key commands. Each starts an asynchronous sign-in on the
 * session's auth module, then runs the session's loop until a callback calls finish with the exit
 * code. For password login, the first callback passes the returned auth type and devices to
 * KBXCliVerification, and the second reports the sign-in directly. On success both commands print
 * the signed-in name and the current team. Keyring failures get their own message, since the
 * sign-in is not kept then.
 */
#include "application/KBXAuthModule.h"
#include "cli/KBXCliCommand.h"
#include "cli/KBXCliIO.h"
#include "cli/KBXCliSession.h"
#include "cli/KBXCliVerification.h"
#include "store/KBXStore.h"


namespace {
// Always returns Ok; the team line is printed only when the auth module has a current team.
int reportSignedIn(KBXCliSession &session, const QString &email)
{
    KBXCliIO::out(QStringLiteral("Signed in as %1.").arg(email));
    if (const std::optional<KBMTeam> team = session.authModule()->currentTeam())
        KBXCliIO::out(QStringLiteral("Current team: %1 (%2)").arg(team->name, team->providerId));
    return KBXCliExit::Ok;
}

// A keyring that refused the password ends the sign-in: nothing was recorded.
void reportFailure(const KBXError &error)
{
    // For a keyring error, the underlying error is described when there is one. Trailing periods
    // are chopped so the reason reads well inside the parentheses: "Locked." becomes "(Locked)".
    // Other errors get the sign-in wording from KBXCliVerification.
    if (error.domain == QLatin1String(KBXErrorDomain::Keychain)) {
        QString reason = KBXCliIO::describe(error.underlying ? *error.underlying : error);
        while (reason.endsWith(QLatin1Char('.')))
            reason.chop(1);
        KBXCliIO::fail(error, QStringLiteral("The password could not be stored in the keyring (%1), so the sign-in "
                                             "was not kept. Sign in again once a Secret Service is running.")
                                  .arg(reason));
    } else
        KBXCliIO::fail(error, KBXCliVerification::signInMessage(error));
}
} // namespace

int kbxCliLogin(KBXCliSession &session, const KBXCliArguments &arguments)
{
    // Needs the e-mail as the first positional word; first() requires a non-empty list.
    const QString email = arguments.positional.first();
    // The same test as the login window: the exact e-mail of a stored account.
    if (session.authModule()->isAccountStored(email)) {
        KBXCliIO::fail(QString::fromLatin1(KBXAuthModule::AlreadyStoredMessage));
        return KBXCliExit::Failed;
    }
    session.client();
    const std::optional<QString> password = KBXCliIO::readPassword(QStringLiteral("Password for %1: ").arg(email));
    // An empty line is treated like end of input and gets the same message.
    if (!password || password->isEmpty()) {
        KBXCliIO::fail(QStringLiteral("No password: it is read from the first line of standard input"));
        return KBXCliExit::Failed;
    }

    // The callbacks capture a pointer rather than a reference; each of their paths ends with
    // finish, which ends the exec() call below.
    KBXCliSession *s = &session;
    session.authModule()->loginWithUsername(
        email, *password,
        [s](const QString &email, const QString &password, uint authType, const std::optional<QJsonArray> &devices,
            const KBXOptError &error) {
            if (error) {
                reportFailure(*error);
                s->finish(KBXCliExit::Failed);
                return;
            }
            KBXCliVerification::run(s->authModule(), email, password, authType, devices,
                                    [s, email](const KBXOptError &error) {
                                        if (error) {
                                            // After verification, only keyring errors get the
                                            // special message; other errors use describe's
                                            // wording, not signInMessage.
                                            if (error->domain == QLatin1String(KBXErrorDomain::Keychain))
                                                reportFailure(*error);
                                            else
                                                KBXCliIO::fail(*error);
                                            s->finish(KBXCliExit::Failed);
                                            return;
                                        }
                                        s->finish(reportSignedIn(*s, email));
                                    });
        },
        [s, email](const KBXOptError &error) {
            if (error) {
                reportFailure(*error);
                s->finish(KBXCliExit::Failed);
                return;
            }
            s->finish(reportSignedIn(*s, email));
        });
    return session.exec();
}

int kbxCliLoginKey(KBXCliSession &session, const KBXCliArguments &arguments)
{
    KBXAPIKeyCredentials credentials;
    // Each value is trimmed, and a missing option gives an empty string; the key-file path is used
    // exactly as given.
    credentials.issuerID = arguments.value(QStringLiteral("--issuer")).trimmed();
    credentials.keyID = arguments.value(QStringLiteral("--key-id")).trimmed();
    credentials.vendorNumber = arguments.value(QStringLiteral("--vendor")).trimmed();
    credentials.name = arguments.value(QStringLiteral("--name")).trimmed();
    const QString path = arguments.value(QStringLiteral("--key-file"));
    QString reason;
    // On failure readAPIKeyFile fills reason, which goes into the message.
    const std::optional<QByteArray> key = readAPIKeyFile(path, &reason);
    if (!key) {
        KBXCliIO::fail(QStringLiteral("The key file %1 cannot be read: %2").arg(path, reason));
        return KBXCliExit::Failed;
    }
    credentials.privateKey = *key;

    // The account name is built from the credentials before sign-in, so success reports that same
    // name.
    const QString name = KBXAuthModule::apiKeyAccountName(credentials);
    session.client();
    KBXCliSession *s = &session;
    session.authModule()->loginWithAPIKey(credentials, [s, name](const KBXOptError &error) {
        if (error) {
            if (error->domain == QLatin1String(KBXErrorDomain::Keychain))
                KBXCliIO::fail(*error, QStringLiteral("The key could not be stored in the keyring (%1), so the "
                                                      "account was not kept.")
                                           .arg(KBXCliIO::describe(error->underlying ? *error->underlying : *error)));
            else
                KBXCliIO::fail(*error);
            s->finish(KBXCliExit::Failed);
            return;
        }
        s->finish(reportSignedIn(*s, name));
    });
    return session.exec();
}
