// The popup window: where it goes, its shape, the content clipped inside it, the
// fades and the requests ignored while one runs, Escape, and the status item's
// toggling.

#include "support/KBXTestEnv.h"
#include "ui/windows/KBXPopupGeometry.h"
#include "ui/windows/KBXPopupWindow.h"
#include "ui/windows/KBXStatusItem.h"

#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace KBXPopupGeometry;

namespace {
// A fixed background colour lets the pixel checks compare the arrow's colour exactly.
KBXPopupConfiguration configuration(uint transition)
{
    KBXPopupConfiguration c;
    c.setPresentationTransition(transition);
    c.backgroundColor = QColor(92, 158, 237);
    return c;
}

// A 320-wide widget that fills its background with the palette's Window colour, so a grab of the
// popup shows that colour.
QWidget *content(int height, QColor colour = Qt::white)
{
    auto *w = new QWidget;
    w->resize(320, height);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
    w->setAutoFillBackground(true);
    return w;
}
} // namespace

class TestPopup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { kbxtest::isolateXdg(); }

    // Every row places a 320×348 popup with a margin of 2. First row: the icon's centre is at x
    // 1012, so the frame starts at 1012 − 160 = 852 and at y 24 + 2 = 26. At x 1880 the icon's
    // centre is 1892, and a centred frame would end at 2052, past 1920. The frame is therefore
    // pushed back to 1600, and the arrow sits at 1892 − 1600 = 292. At the bottom, y = 1056 − 2 −
    // 348 = 706. For the pointer, the centre is 500.5, the frame starts at 341, and the arrow is
    // at 159.5.
    void placement_data()
    {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<bool>("arrowUp");
        QTest::addColumn<double>("arrowX");
        const QRect screen(0, 0, 1920, 1080);
        QTest::newRow("centred under the icon, 2 below") << QRect(1000, 0, 24, 24) << screen
                                                         << QRect(852, 26, 320, 348) << true << 160.0;
        QTest::newRow("near the right edge: kept on screen, arrow at the icon")
            << QRect(1880, 0, 24, 24) << screen << QRect(1600, 26, 320, 348) << true << 292.0;
        // The icon's centre would put the arrow at 1915 − 1600 = 315, but the expected arrowX is
        // 294. On the second screen the icon's centre gives 310, and the expected value is again
        // 294.
        QTest::newRow("at the very right: the arrow stays on the straight edge")
            << QRect(1910, 0, 10, 24) << screen << QRect(1600, 26, 320, 348) << true << 294.0;
        QTest::newRow("panel at the bottom: above, arrow down")
            << QRect(1000, 1056, 24, 24) << screen << QRect(852, 706, 320, 348) << false << 160.0;
        QTest::newRow("pointer only (no icon geometry)")
            << QRect(500, 300, 1, 1) << screen << QRect(341, 303, 320, 348) << true << 159.5;
        QTest::newRow("second screen") << QRect(3180, 0, 20, 24) << QRect(1920, 0, 1280, 1024)
                                       << QRect(2880, 26, 320, 348) << true << 294.0;
    }
    void placement()
    {
        QFETCH(QRect, anchor);
        QFETCH(QRect, screen);
        QFETCH(QRect, frame);
        QFETCH(bool, arrowUp);
        QFETCH(double, arrowX);
        const Placement p = place(QSize(320, 348), anchor, screen, 2.0);
        QCOMPARE(p.frame, frame);
        QCOMPARE(p.arrow == ArrowEdge::Top, arrowUp);
        QCOMPARE(p.arrowX, arrowX);
        // The frame is kept inside the screen it was placed on in every row.
        QVERIFY(screen.contains(p.frame));
    }

    void shapeIsRoundedRectangleWithArrow()
    {
        // Radius 5, arrow at the top at x 160. The contentRect checks show that the arrow takes 11
        // px at the top or bottom. Points beside the arrow and in the rounded corners fall outside
        // the path.
        const QPainterPath up = shape(QSizeF(320, 348), 5.0, ArrowEdge::Top, 160);
        QVERIFY(up.contains(QPointF(160, 0.5)));   // the tip
        QVERIFY(!up.contains(QPointF(139, 5)));    // beside the arrow, above the rectangle
        QVERIFY(!up.contains(QPointF(0.4, 11.4))); // the rounded corner
        QVERIFY(up.contains(QPointF(5, 16)));
        QVERIFY(up.contains(QPointF(319, 200)));
        QVERIFY(!up.contains(QPointF(319.6, 347.6)));
        const QPainterPath down = shape(QSizeF(320, 348), 5.0, ArrowEdge::Bottom, 160);
        QVERIFY(down.contains(QPointF(160, 347.5)));
        QVERIFY(!down.contains(QPointF(160, 0.2) + QPointF(-159.8, 0)));
        QVERIFY(!down.contains(QPointF(139, 343)));
        QCOMPARE(contentRect(QSize(320, 348), ArrowEdge::Top), QRect(0, 11, 320, 337));
        QCOMPARE(contentRect(QSize(320, 348), ArrowEdge::Bottom), QRect(0, 0, 320, 337));
    }

    // The default is transition 1 with 0.21 s, and transition 0 gives no duration. Setting the
    // transition the duration already belongs to keeps a custom duration, so 1.0 survives a second
    // setPresentationTransition(2).
    void transitionSetsTheDuration()
    {
        KBXPopupConfiguration c = KBXPopupConfiguration::defaultConfiguration();
        QCOMPARE(c.presentationTransition(), 1u);
        QCOMPARE(c.animationDuration(), 0.21);
        QCOMPARE(c.cornerRadius, 5.0);
        QCOMPARE(c.windowToStatusItemMargin, 2.0);
        c.setPresentationTransition(0);
        QCOMPARE(c.animationDuration(), 0.0);
        c.setPresentationTransition(2);
        QCOMPARE(c.animationDuration(), 0.21);
        c.setAnimationDuration(1.0);
        c.setPresentationTransition(2); // the same value changes nothing
        QCOMPARE(c.animationDuration(), 1.0);
    }

    // The window is the content plus 11 px for the arrow: 337 gives 348, and 500 gives 511. The
    // anchor's centre is 412, so x = 412 − 160 = 252 and y = 24 + 2 = 26. Growing downward under
    // an upward arrow leaves the position unchanged.
    void windowIsElevenTallerAndFollowsItsContent()
    {
        KBXPopupWindow window(configuration(KBXPopupConfiguration::None));
        window.setAnchorProvider([] { return QRect(400, 0, 24, 24); });
        QWidget *view = content(337, Qt::white);
        window.setContent(view);
        QCOMPARE(window.size(), QSize(320, 348));
        QCOMPARE(view->geometry(), QRect(0, 11, 320, 337));
        QCOMPARE(window.pos(), QPoint(252, 26));
        view->resize(320, 500);
        window.updateContent();
        QCOMPARE(window.size(), QSize(320, 511));
        QCOMPARE(window.pos(), QPoint(252, 26));
        QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(window.windowFlags().testFlag(Qt::Popup)); // above others, not in the task bar

        // What it looks like: the arrow in the configured colour, the content clipped
        // to rounded corners, transparent around them.
        window.showPopup();
        // Grab coordinates are in logical pixels, so each point is scaled by the image's device
        // pixel ratio.
        const QImage image = window.grab().toImage();
        const qreal dpr = image.devicePixelRatio();
        // (160, 3) lies inside the arrow and must be the configured colour. (100, 3) lies beside
        // the arrow and is transparent. (0, 11) is the clipped top-left corner of the content, so
        // it is not white.
        QCOMPARE(image.pixelColor(QPoint(160, 3) * dpr), QColor(92, 158, 237));
        QCOMPARE(image.pixelColor(QPoint(100, 3) * dpr).alpha(), 0);
        QCOMPARE(image.pixelColor(QPoint(160, 200) * dpr), QColor(Qt::white));
        QVERIFY(image.pixelColor(QPoint(0, 11) * dpr) != QColor(Qt::white));
    }

    // While the fade-in runs, isOpen is false and both dismissPopup and a second showPopup are
    // ignored, so didShow fires only once. During the fade-out a showPopup is ignored in the same
    // way.
    void fadesIgnoreRequestsWhileRunning()
    {
        KBXPopupWindow window(configuration(KBXPopupConfiguration::Fade));
        window.setAnchorProvider([] { return QRect(400, 0, 24, 24); });
        window.setContent(content(337));
        QSignalSpy shown(&window, &KBXPopupWindow::didShow);
        QSignalSpy dismissed(&window, &KBXPopupWindow::didDismiss);
        window.showPopup();
        QVERIFY(window.isAnimating());
        QVERIFY(!window.isOpen());
        window.dismissPopup(); // ignored while fading in
        window.showPopup();
        QTRY_COMPARE(shown.count(), 1);
        QVERIFY(window.isOpen());
        QVERIFY(window.isVisible());
        QCOMPARE(window.windowOpacity(), 1.0);

        window.dismissPopup();
        QVERIFY(window.isAnimating());
        window.showPopup(); // ignored while fading out
        QTRY_COMPARE(dismissed.count(), 1);
        QVERIFY(!window.isOpen());
        QVERIFY(!window.isVisible());
        QCOMPARE(shown.count(), 1);

        // A click elsewhere during the fade in is kept: the popup closes once it is in.
        window.showPopup();
        QVERIFY(window.isAnimating());
        window.close();
        QTRY_COMPARE(dismissed.count(), 2);
        QCOMPARE(shown.count(), 2);
        QVERIFY(!window.isVisible());
    }

    void escapeAndCloseDismiss()
    {
        // With no transition, showing and dismissing happen at once, so each state is checked
        // without waiting.
        KBXPopupWindow window(configuration(KBXPopupConfiguration::None));
        window.setContent(content(337));
        window.showPopup();
        QVERIFY(window.isOpen());
        QTest::keyClick(&window, Qt::Key_Escape);
        QVERIFY(!window.isOpen());
        QVERIFY(!window.isVisible());

        // A click elsewhere closes a popup window: it goes through the same dismissal.
        window.showPopup();
        window.close();
        QVERIFY(!window.isOpen());
        QVERIFY(!window.isVisible());
    }

    void statusItemToggles()
    {
        KBXPopupWindow window(configuration(KBXPopupConfiguration::None));
        window.setContent(content(337));
        KBXStatusItem item;
        QVERIFY(!item.isStatusItemWindowVisible());
        // A second presentation keeps the first tray icon and the first window, even when it
        // passes nullptr.
        item.presentStatusItem(QIcon(), &window);
        QVERIFY(item.isPresented());
        QSystemTrayIcon *tray = item.trayIcon();
        item.presentStatusItem(QIcon(), nullptr); // a second presentation changes nothing
        QCOMPARE(item.trayIcon(), tray);
        QCOMPARE(item.window(), &window);

        // Trigger toggles the popup, while Context leaves it as it is. After the toggles the
        // anchor is 1×1, the point where the click was.
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(item.isStatusItemWindowVisible());
        Q_EMIT tray->activated(QSystemTrayIcon::Context); // the right button does nothing
        QVERIFY(item.isStatusItemWindowVisible());
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!item.isStatusItemWindowVisible());
        // Without the icon's geometry the popup points at the pointer of the click.
        QCOMPARE(item.anchor().size(), QSize(1, 1));
    }
};

QTEST_MAIN(TestPopup)
#include "test_popup.moc"
