/*
 * Checks the application's QML look in real windows. One test loads the whole main window through
 * the start-up helpers over the page fixture. The others put small snippets that use the
 * application's own QML types into bare windows through showQml. Each test finds items by
 * objectName, drives them with QTest mouse moves and clicks, and reads sizes, colours and state
 * back as QObject properties. SetUpTestSuite runs configureApplication once before the first test,
 * and the main window test checks the font and locale it leaves behind.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "controllers/page_controller.h"
#include "app_setup.h"
#include "desktop_host.h"
#include "support/item_search.h"
#include "support/page_fixture.h"

// Links the module's statically built plugin into this binary, so that "import VeltoFennor" in the
// generated QML can resolve.
Q_IMPORT_QML_PLUGIN(VeltoFennorPlugin)

using velto::test::findIn;

using namespace velto;

namespace {

// Holds only suite-wide setup; each test builds its own engine and window, so no QML state carries
// from one test to the next.
class UiTest : public ::testing::Test {
protected:
    // Runs once for the suite, not once per test; the font and locale it sets are process-wide.
    static void SetUpTestSuite() { ui::configureApplication(); }
};

// A window holding the given QML (with the application's module imported).
std::unique_ptr<QQuickWindow> showQml(QQmlEngine &engine, const QByteArray &body) {
    // The VeltoFennor import in the generated source is looked up under qrc:/, where the module's
    // files are expected in the resources.
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    // The body goes inside a 300 by 200 root Item, so properties the body declares (such as
    // tapped) belong to that root, and the tests reach it as the content item's first child.
    component.setData("import QtQuick\nimport VeltoFennor\nItem { width: 300; height: 200\n" + body + "\n}",
                      QUrl(QStringLiteral("qrc:/test.qml")));
    // A syntax or import error fails the test but returns null instead of throwing; callers stop
    // on it with ASSERT_TRUE(window).
    if (component.isError()) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    auto *root = qobject_cast<QQuickItem *>(component.create());
    auto window = std::make_unique<QQuickWindow>();
    window->resize(300, 200);
    // setParentItem places the root in the scene so it draws and receives input; setParent makes
    // the window its QObject owner, so the root is deleted along with the window.
    root->setParentItem(window->contentItem());
    root->setParent(window.get());
    window->show();
    // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
}

// Searches the visual tree, which is what the window shows.
QQuickItem *find(QQuickWindow &window, const char *name) {
    // A name that is not found gives null, and every caller checks for that before use, so a
    // missing item fails the test instead of crashing it.
    return findIn(window.contentItem(), QString::fromLatin1(name));
}

}  // namespace

TEST_F(UiTest, MainWindowOpensFixedAtItsFirstSize) {
    velto::test::PageFixture f;
    ui::DesktopHost host(&f.host);
    QQmlApplicationEngine engine;
    // Returns null when loading fails; the ASSERT below stops the test before any use.
    QQuickWindow *window = ui::loadMainWindow(engine, *f.page, host);
    ASSERT_NE(window, nullptr);
    // The three equal sizes checked below are what this test expects showFixedWindow to leave:
    // size, minimum and maximum all 480 by 380, so the user cannot resize the window.
    ui::showFixedWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->title(), QStringLiteral("Velto Fennor"));
    EXPECT_EQ(window->size(), QSize(480, 380));
    EXPECT_EQ(window->minimumSize(), QSize(480, 380));
    EXPECT_EQ(window->maximumSize(), QSize(480, 380));
    EXPECT_TRUE(window->isVisible());
    // For looking at the window by eye: VELTO_SCREENSHOT=/path/to/file.png
    if (qEnvironmentVariableIsSet("VELTO_SCREENSHOT"))
        window->grabWindow().save(qEnvironmentVariable("VELTO_SCREENSHOT"));
    // The wizard's card is there and white with rounded corners.
    auto *card = find(*window, "wizardCard");
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->isVisible());
    // Reads radius and color through the QML property names, so renaming them in the card breaks
    // this test.
    EXPECT_DOUBLE_EQ(card->property("radius").toDouble(), 12.0);
    EXPECT_EQ(card->property("color").value<QColor>(), QColor(Qt::white));
    // The bundled font is the application font, and the locale is US English.
    EXPECT_FALSE(ui::applicationFontFamily().isEmpty());
    // The non-empty check above keeps this comparison from passing when both families are empty.
    EXPECT_EQ(QGuiApplication::font().family(), ui::applicationFontFamily());
    // A default-constructed QLocale is the process default, so this checks what the start-up setup
    // made the default.
    EXPECT_EQ(QLocale().name(), QStringLiteral("en_US"));
}

// A GlassButton with no tapAction neither hovers nor reacts to clicks. One with a tapAction turns
// to its accent colour under the pointer and runs the function when clicked.
TEST_F(UiTest, GlassButtonHoversOnlyWithATapAction) {
    QQmlEngine engine;
    auto window = showQml(engine,
                          "GlassButton { objectName: 'off'; x: 0; y: 0; label: 'Locked' }\n"
                          "GlassButton { objectName: 'on'; x: 0; y: 100; label: 'Go'; accentColor: '#FF5252';"
                          " tapAction: function() { tapped = true } }\n"
                          "property bool tapped: false");
    ASSERT_TRUE(window);
    QQuickItem *off = find(*window, "off");
    QQuickItem *on = find(*window, "on");
    ASSERT_TRUE(off && on);

    QTest::mouseMove(window.get(), QPoint(10, 10));
    QTest::qWait(50);  // nothing may happen: the locked control under the pointer takes no hover
    EXPECT_FALSE(off->property("hovered").toBool());
    EXPECT_EQ(off->property("cursorShape").toInt(), int(Qt::ArrowCursor));
    const QColor offFill = off->property("fillColour").value<QColor>();
    // The locked fill is nearly transparent, with an alpha of about 0.06 (within 0.01).
    EXPECT_NEAR(offFill.alphaF(), 0.06, 0.01);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(10, 10));
    // tapped lives on the root Item that showQml built. It is still false, so the click on the
    // locked button ran nothing.
    EXPECT_FALSE(window->contentItem()->childItems().first()->property("tapped").toBool());

    QTest::mouseMove(window.get(), QPoint(10, 110));
    // The hover state changes after the event has been processed, so the test polls for up to 2000
    // ms instead of reading it at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return on->property("hovered").toBool(); }, 2000));
    EXPECT_EQ(on->property("cursorShape").toInt(), int(Qt::PointingHandCursor));
    // Hovered, the fill is the accent colour given in the snippet, fully opaque, with white
    // content on it.
    EXPECT_EQ(on->property("fillColour").value<QColor>(), QColor(0xFF, 0x52, 0x52));
    EXPECT_EQ(on->property("contentColour").value<QColor>(), QColor(Qt::white));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(10, 110));
    EXPECT_TRUE(window->contentItem()->childItems().first()->property("tapped").toBool());

    // Leaving drops the hovered look.
    QTest::mouseMove(window.get(), QPoint(290, 190));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !on->property("hovered").toBool(); }, 2000));
    // The point 290,190 is inside the window but outside both buttons. Unhovered, the enabled
    // button's fill alpha is about 0.10, above the locked button's 0.06.
    EXPECT_NEAR(on->property("fillColour").value<QColor>().alphaF(), 0.10, 0.01);
}

TEST_F(UiTest, ChipsAndPaletteCarryTheirColours) {
    QQmlEngine engine;
    auto window = showQml(engine,
                          "GlassChip { objectName: 'plain'; text: 'Session: N/A' }\n"
                          "GlassChip { objectName: 'red'; y: 40; text: '3 issues'; accentColor: '#FF5252' }\n"
                          "FauxGlass { objectName: 'edged'; y: 80; width: 100; height: 40;"
                          " leftEdge: ({ color: '#FFB800', width: 3 }) }\n"
                          "property color buttonText: LGTheme.buttonText\n"
                          "property color scrim: LGTheme.scrim\n"
                          "property int gradientCount: LGTheme.bgGradientColors.length");
    ASSERT_TRUE(window);
    QQuickItem *plain = find(*window, "plain");
    QQuickItem *red = find(*window, "red");
    ASSERT_TRUE(plain && red);
    const QColor redBorder = red->property("borderColour").value<QColor>();
    // rgb() leaves out alpha, so the hue is checked apart from the transparency. The red chip's
    // border is #FF5252 at about 30 per cent.
    EXPECT_EQ(redBorder.rgb(), QColor(0xFF, 0x52, 0x52).rgb());
    EXPECT_NEAR(redBorder.alphaF(), 0.3, 0.01);
    EXPECT_NEAR(red->property("textColour").value<QColor>().alphaF(), 0.9, 0.01);
    // With no accent, the chip falls back to a dark #1A1A2E border at 0.15 alpha and opaque
    // #1A1A1A text.
    EXPECT_EQ(plain->property("borderColour").value<QColor>().rgb(), QColor(0x1A, 0x1A, 0x2E).rgb());
    EXPECT_NEAR(plain->property("borderColour").value<QColor>().alphaF(), 0.15, 0.01);
    EXPECT_EQ(plain->property("textColour").value<QColor>(), QColor(0x1A, 0x1A, 0x1A));

    // The snippet names no item leftEdge. An item found under that name was built by FauxGlass
    // from its leftEdge property, 3 pixels wide at the left side.
    auto *edge = find(*window, "leftEdge");
    ASSERT_NE(edge, nullptr);
    EXPECT_TRUE(edge->isVisible());
    EXPECT_DOUBLE_EQ(edge->width(), 3.0);
    EXPECT_DOUBLE_EQ(edge->x(), 0.0);

    // The LGTheme values are read through properties that the snippet bound on its root item.
    QObject *root = window->contentItem()->childItems().first();
    const QColor buttonText = root->property("buttonText").value<QColor>();
    EXPECT_EQ(buttonText.rgb(), QColor(0x1A, 0x1A, 0x1A).rgb());
    EXPECT_NEAR(buttonText.alphaF(), 0.9, 0.01);
    EXPECT_NEAR(root->property("scrim").value<QColor>().alphaF(), 0.5, 0.01);
    EXPECT_EQ(root->property("gradientCount").toInt(), 3);
}

TEST_F(UiTest, HoverLiftRaisesItsContentByOnePixel) {
    QQmlEngine engine;
    auto window = showQml(engine, "HoverLift { objectName: 'lift'; width: 100; height: 50;"
                                  " Rectangle { objectName: 'inside'; width: 100; height: 50 } }");
    ASSERT_TRUE(window);
    QQuickItem *inside = find(*window, "inside");
    ASSERT_NE(inside, nullptr);
    QTest::mouseMove(window.get(), QPoint(50, 25));
    // The test waits for inside's parent to reach exactly -1, not inside itself, so the lift moves
    // an item that sits between HoverLift and its content. Any transition must end on that exact
    // value.
    ASSERT_TRUE(QTest::qWaitFor([&] { return inside->parentItem()->y() == -1.0; }, 2000));
    QTest::mouseMove(window.get(), QPoint(250, 150));
    ASSERT_TRUE(QTest::qWaitFor([&] { return inside->parentItem()->y() == 0.0; }, 2000));
}
