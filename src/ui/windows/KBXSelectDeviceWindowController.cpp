/*
 * Shows one list row per trusted device or phone number, drawn by a fixed-height delegate, under a
 * hint picked by authType. A click or activation on a row calls select. The cancel button, Escape
 * and the close button call cancel. m_done makes the first of these final, so at most one of the
 * select and cancel blocks runs, and it runs once.
 */
#include "KBXSelectDeviceWindowController.h"
#include "ui_KBXSelectDeviceWindowController.h"

#include "util/KBXLog.h"

#include <QApplication>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {
// The standard row, 65 high, with a thin grey line across its top edge.
class DeviceRowDelegate : public QStyledItemDelegate {
public:
    // Pixels the text is moved in from the row's left edge.
    static constexpr int TextInset = 12;

    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // Width comes from the standard hint; the height is always RowHeight, whatever the
        // content.
        return {QStyledItemDelegate::sizeHint(option, index).width(), KBXSelectDeviceWindowController::RowHeight};
    }
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The row's background across the full width, its text set in from the edge.
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QWidget *view = option.widget;
        QStyle *style = view ? view->style() : QApplication::style();
        // The background, with its selected and hover states, is painted across the full row.
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, view);
        opt.rect.adjust(TextInset, 0, 0, 0);
        // Clears those states before drawing the inset text, so the item control does not paint a
        // second, shifted highlight.
        opt.state &= ~(QStyle::State_Selected | QStyle::State_MouseOver | QStyle::State_HasFocus);
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, view);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        // The grey line runs the full, uninset width along the row's top edge. save and restore
        // confine the render-hint change to this line.
        painter->fillRect(QRectF(option.rect.left(), option.rect.top(), option.rect.width(), 0.5),
                          QColor(213, 213, 213));
        painter->restore();
    }
};
} // namespace

KBXSelectDeviceWindowController::KBXSelectDeviceWindowController(const QList<KBXTrustedDevice> &trustedPhoneNumbers,
                                                                 uint authType, QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::KBXSelectDeviceWindowController>())
    , m_devices(trustedPhoneNumbers)
    , m_authType(authType)
{
    ui->setupUi(this);
    ui->hintLabel->setText(hintFor(authType));
    ui->tableView->setItemDelegate(new DeviceRowDelegate(ui->tableView));
    // authType 0 names the list for trusted devices; any other value names it for phone numbers.
    ui->tableView->setAccessibleName(authType == 0 ? tr("Trusted devices") : tr("Phone numbers"));
    for (const KBXTrustedDevice &device : m_devices) {
        auto *item = new QListWidgetItem(device.label(), ui->tableView);
        // Matches the delegate's fixed height.
        item->setSizeHint(QSize(0, RowHeight));
    }
    // A click, or Return on the current row, chooses; moving with the arrow keys does not.
    connect(ui->tableView, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { select(ui->tableView->row(item)); });
    // A double-click can emit both itemClicked and itemActivated for the same row; m_done turns
    // the second select into a no-op.
    connect(ui->tableView, &QListWidget::itemActivated, this,
            [this](QListWidgetItem *item) { select(ui->tableView->row(item)); });
    // cancel only runs the cancel block; it does not close the dialog, while reject does both.
    connect(ui->cancelButton, &QPushButton::clicked, this, &KBXSelectDeviceWindowController::cancel);
}

KBXSelectDeviceWindowController::~KBXSelectDeviceWindowController() = default;

QListWidget *KBXSelectDeviceWindowController::tableView() const { return ui->tableView; }

QString KBXSelectDeviceWindowController::hintFor(uint authType)
{
    // 0 gives the two-step device hint; any other value gives the phone-number hint.
    return authType == 0 ? QStringLiteral("Your Apple ID is protected with two-step verification. Choose a trusted "
                                          "device to receive a verification code.")
                         : QStringLiteral("Choose a phone number to receive your verification code.");
}

void KBXSelectDeviceWindowController::select(int row)
{
    // Ignores any choice after the first or after cancelling, and any row out of range: with 3
    // devices, row 3 is ignored.
    if (m_done || row < 0 || row >= m_devices.size())
        return;
    // Set before the block runs, so a block that calls select or cancel again changes nothing.
    m_done = true;
    KBXNSLog(QStringLiteral("Select row:%1").arg(row));
    if (m_selectBlock)
        m_selectBlock(m_devices.at(row));
}

void KBXSelectDeviceWindowController::cancel()
{
    if (m_done)
        return;
    m_done = true;
    // An unset block still marks the sheet done.
    if (m_cancelBlock)
        m_cancelBlock();
}

void KBXSelectDeviceWindowController::reject()
{
    // Runs the cancel block unless a row was already chosen; the dialog closes either way.
    cancel();
    QDialog::reject();
}
