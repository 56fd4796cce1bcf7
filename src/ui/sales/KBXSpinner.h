#pragma once

#include <QTimer>
#include <QWidget>

// A small spinning busy indicator: hidden and still until started.
class KBXSpinner : public QWidget {
    Q_OBJECT
public:
    explicit KBXSpinner(QWidget *parent = nullptr);

    // Shows the spinner and turns it; stopAnimation() stops and hides it.
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_timer.isActive(); }

    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer m_timer;
    int m_step = 0;
};
