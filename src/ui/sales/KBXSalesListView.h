#pragma once

#include <QListView>
#include <QPointer>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class KBXSalesListModel;

// The sales list. Rows are painted by KBXSalesRowDelegate; this view follows the
// pointer over the rows' bar charts and shows the hover label (black at 0.8,
// rounded, the value of the bar under the pointer) above the chart, kept inside it.
class KBXSalesListView : public QListView {
    Q_OBJECT
public:
    explicit KBXSalesListView(QWidget *parent = nullptr);

    void setSalesModel(KBXSalesListModel *model);
    QLabel *hoverLabel() const { return m_label; }
    // The label's geometry once its running animation ends (viewport coordinates).
    QRect hoverLabelTarget() const { return m_target; }
    bool isHoverLabelShown() const { return m_labelShown; }
    // Animations off: moves and fades apply at once (tests, benchmarks).
    void setAnimated(bool animated) { m_animated = animated; }

    // Called with a pointer position in viewport coordinates (or none when it left).
    void trackPointer(const QPoint &pos);
    void pointerLeft();

protected:
    bool viewportEvent(QEvent *event) override;

private:
    void showLabel(bool show);

    KBXSalesListModel *m_model = nullptr;
    QLabel *m_label;
    QGraphicsOpacityEffect *m_opacity;
    QPropertyAnimation *m_move;
    QPropertyAnimation *m_fade;
    QRect m_target;
    bool m_labelShown = false;
    bool m_animated = true;
};
