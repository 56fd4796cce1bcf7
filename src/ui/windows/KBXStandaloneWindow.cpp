/*
 * Shows one content widget below a word-wrapped hint label, in a top-level window whose layout
 * fixes its size to what it holds. setContent adopts and shows the widget, updateContent pins its
 * height to its size hint and resizes the window, and takeContent detaches it and lifts that
 * height pin so another container can size it.
 */
#include "ui/windows/KBXStandaloneWindow.h"

#include "ui/sales/KBXArtwork.h"

#include <QLabel>
#include <QVBoxLayout>

KBXStandaloneWindow::KBXStandaloneWindow(QWidget *parent)
    : QWidget(parent, Qt::Window), m_layout(new QVBoxLayout(this)), m_hint(new QLabel(HintText, this))
{
    setWindowTitle(QStringLiteral("Korbex"));
    setWindowIcon(KBXArtwork::windowIcon(KBXArtwork::icon(QStringLiteral("Korbex"))));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // With SetFixedSize the window always takes the layout's size hint, so adjustSize in
    // updateContent grows or shrinks it along with the content.
    m_layout->setSizeConstraint(QLayout::SetFixedSize);
    QFont font = m_hint->font();
    font.setPixelSize(11);
    m_hint->setFont(font);
    m_hint->setContentsMargins(8, 4, 8, 4);
    m_hint->setWordWrap(true);
    m_layout->addWidget(m_hint);
}

void KBXStandaloneWindow::setContent(QWidget *content)
{
    m_content = content;
    if (content) {
        // The window owns the content until takeContent hands it back; clearMask drops any shape
        // mask the widget still carried.
        content->setParent(this);
        content->clearMask();
        m_layout->addWidget(content);
        content->show();
    }
    updateContent();
}

void KBXStandaloneWindow::updateContent()
{
    // The content says its height through its size hint (the window's layout
    // decides its size here).
    if (m_content)
        m_content->setFixedHeight(m_content->sizeHint().height());
    adjustSize();
}

QWidget *KBXStandaloneWindow::takeContent()
{
    QWidget *content = m_content;
    if (content) {
        m_layout->removeWidget(content);
        // Undo the fixed height set by updateContent, so the next container can size the widget
        // freely.
        content->setMinimumHeight(0);
        content->setMaximumHeight(QWIDGETSIZE_MAX);
        content->setParent(nullptr);
    }
    m_content = nullptr;
    return content;
}
