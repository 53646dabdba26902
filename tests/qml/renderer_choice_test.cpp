#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QThread>

#include "app_setup.h"

using velto::ui::OpenGLProbe;
using velto::ui::rendererRunsOnCpu;
using velto::ui::softwareRendererFits;

namespace {

// GL_RENDERER strings as drivers reported them on real machines (glxinfo's "OpenGL renderer
// string" or a program's log, verbatim), with where they were published.
struct Renderer {
    const char *glRenderer;
    bool cpu;
    const char *source;
};
const Renderer kRenderers[] = {
    {"llvmpipe (LLVM 15.0.2, 256 bits)", true, "github.com/runelite/runelite/issues/15820 (glxinfo -B)"},
    {"Gallium 0.4 on llvmpipe (LLVM 3.9, 256 bits)", true, "github.com/azriel91/autexousious/issues/4 (glxinfo, Xvfb on CI)"},
    {"ANGLE (Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0)", true, "github.com/simdsoft/x-studio/issues/602"},
    {"GeForce GTX 750 Ti/PCIe/SSE2", false, "github.com/sosreport/sos/issues/482 (glxinfo)"},
    {"NVIDIA GeForce GTX 970/PCIe/SSE2", false, "github.com/DaemonEngine/Daemon/issues/477 (glxinfo)"},
    // GPU drivers that name the LLVM they compile shaders with.
    {"Gallium 0.4 on AMD PITCAIRN (DRM 2.43.0, LLVM 3.6.2)", false, "github.com/NixOS/nixpkgs/issues/12380 (glxinfo)"},
    {"AMD PITCAIRN (DRM 2.50.0, 4.18.7-2-ck, LLVM 6.0.1)", false, "github.com/kmatheussen/radium/pull/1156"},
    {"AMD Radeon Graphics (renoir, LLVM 15.0.7, DRM 3.49, 6.2.0-20-generic)", false,
     "github.com/jeanlemotan/esp32-cam-fpv/issues/39 (glxinfo, GLX_MESA_query_renderer device)"},
};

TEST(RendererChoice, CpuRasterisersAreToldFromGpus) {
    for (const Renderer &r : kRenderers) {
        EXPECT_EQ(rendererRunsOnCpu(QString::fromLatin1(r.glRenderer)), r.cpu) << r.glRenderer << " from " << r.source;
        EXPECT_EQ(softwareRendererFits(OpenGLProbe{true, QString::fromLatin1(r.glRenderer)}), r.cpu) << r.glRenderer;
    }
    EXPECT_TRUE(softwareRendererFits(OpenGLProbe{}));  // no OpenGL at all
}

// An X server of its own on a free display, for the length of a test.
class Xvfb {
public:
    Xvfb() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) return;
        int n = 140;
        while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) ++n;
        process_.start(program, {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), QStringLiteral("0"),
                                 QStringLiteral("640x480x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        for (int i = 0; i < 100 && process_.state() != QProcess::NotRunning; ++i) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
                display_ = QStringLiteral(":%1").arg(n);
                return;
            }
            QThread::msleep(50);
        }
    }
    ~Xvfb() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    QString display() const { return display_; }

private:
    QProcess process_;
    QString display_;
};

struct ProbeRun {
    QString chosen;
    int api = -1;
    int driverMapped = -1;
};

// Runs the start-up choice in a process of its own (the choice is made once per process).
ProbeRun runProbe(const QString &platform, const QString &display, const QString &rhiBackend) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QUICK_BACKEND"));
    env.remove(QStringLiteral("QSG_RHI_BACKEND"));
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
    if (!rhiBackend.isEmpty()) env.insert(QStringLiteral("QSG_RHI_BACKEND"), rhiBackend);
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(VELTO_RENDERER_PROBE), {});
    EXPECT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    ProbeRun run;
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("Renderer:"))) run.chosen = line;
        if (line.startsWith(QLatin1String("api "))) run.api = line.mid(4).toInt();
        if (line.startsWith(QLatin1String("driver mapped "))) run.driverMapped = line.mid(14).toInt();
    }
    return run;
}

TEST(RendererChoice, OpenGLOnTheCpuGivesTheSoftwareRendererUnlessOneIsAsked) {
    Xvfb x;
    if (x.display().isEmpty()) GTEST_SKIP() << "no Xvfb (scripts/setup.sh installs it)";

    // Xvfb's OpenGL is Mesa on the CPU: the window draws with Qt Quick's software renderer,
    // and the driver the check loaded stayed in the check's own child process.
    ProbeRun chosen = runProbe(QStringLiteral("xcb"), x.display(), {});
    EXPECT_TRUE(chosen.chosen.contains(QLatin1String("software renderer"))) << chosen.chosen.toStdString();
    EXPECT_TRUE(chosen.chosen.contains(QLatin1String("llvmpipe"))) << chosen.chosen.toStdString();
    EXPECT_EQ(chosen.api, int(QSGRendererInterface::Software));
    EXPECT_EQ(chosen.driverMapped, 0);

    // A backend asked for in the environment is kept and nothing is probed.
    ProbeRun asked = runProbe(QStringLiteral("xcb"), x.display(), QStringLiteral("opengl"));
    EXPECT_TRUE(asked.chosen.contains(QLatin1String("as asked"))) << asked.chosen.toStdString();
    EXPECT_EQ(asked.api, int(QSGRendererInterface::OpenGL));
    EXPECT_EQ(asked.driverMapped, 1);  // drawn with OpenGL: its driver is in the process
}

TEST(RendererChoice, NoOpenGLGivesTheSoftwareRenderer) {
    // The offscreen platform without an X display has no OpenGL.
    ProbeRun run = runProbe(QStringLiteral("offscreen"), {}, {});
    EXPECT_TRUE(run.chosen.contains(QLatin1String("no OpenGL"))) << run.chosen.toStdString();
    EXPECT_EQ(run.api, int(QSGRendererInterface::Software));
}

}  // namespace
