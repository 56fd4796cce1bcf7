#pragma once

#include "application/KBXVerification.h"

#include <QDialog>
#include <QList>

#include <functional>
#include <memory>

namespace Ui {
class KBXSelectDeviceWindowController;
}
class QListWidget;

// The sheet in which the user picks the trusted device (two-step) or the phone
// number (two-factor) a verification code goes to.
class KBXSelectDeviceWindowController : public QDialog {
    Q_OBJECT
public:
    static constexpr int RowHeight = 65;

    // authType 0: trusted devices; any other value: phone numbers.
    KBXSelectDeviceWindowController(const QList<KBXTrustedDevice> &trustedPhoneNumbers, uint authType,
                                    QWidget *parent = nullptr);
    ~KBXSelectDeviceWindowController() override;

    const QList<KBXTrustedDevice> &trustedPhoneNumbers() const { return m_devices; }
    uint authType() const { return m_authType; }

    // Called with the chosen entry (once: the sheet is then done).
    void setSelectBlock(std::function<void(const KBXTrustedDevice &)> block) { m_selectBlock = std::move(block); }
    // Called when the user cancels.
    void setCancelBlock(std::function<void()> block) { m_cancelBlock = std::move(block); }

    QListWidget *tableView() const;

    // The hint texts of the two kinds.
    static QString hintFor(uint authType);

public Q_SLOTS:
    void cancel();
    void reject() override; // Escape and the window's close button cancel too

private:
    void select(int row);

    std::unique_ptr<Ui::KBXSelectDeviceWindowController> ui;
    QList<KBXTrustedDevice> m_devices;
    uint m_authType;
    std::function<void(const KBXTrustedDevice &)> m_selectBlock;
    std::function<void()> m_cancelBlock;
    bool m_done = false;
};
