#pragma once

#include <QColor>
#include <QString>

// How the popup looks and behaves. Changing the presentation transition also sets
// the animation duration: 0 for none, 0.21 s for a fade (1) or a slide and fade (2).
class KBXPopupConfiguration {
public:
    enum Transition : uint { None = 0, Fade = 1, SlideAndFade = 2 };

    static KBXPopupConfiguration defaultConfiguration() { return {}; }

    double cornerRadius = 5.0;
    double windowToStatusItemMargin = 2.0; // between the icon and the arrow's tip
    QString toolTip;
    QColor backgroundColor = QColor(236, 236, 236);
    bool visibleOnResignKey = false; // false: a click elsewhere closes the popup

    uint presentationTransition() const { return m_transition; }
    void setPresentationTransition(uint transition)
    {
        if (transition == m_transition)
            return;
        m_transition = transition;
        m_animationDuration = transition == None ? 0.0 : 0.21;
    }
    double animationDuration() const { return m_animationDuration; }
    void setAnimationDuration(double seconds) { m_animationDuration = seconds; }

private:
    uint m_transition = Fade;
    double m_animationDuration = 0.21;
};
