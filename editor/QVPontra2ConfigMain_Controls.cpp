// The dialog's controls, their captions, initial state and arrangement, and the handlers' binding.
#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "QVSettings.h"
#include "gui/AnsiText.h"
#include "editor/PathEdit.h"
#include "editor/QVPontra2ConfigMain.h"

namespace {

// Fixed client size in pixels: setFixedSize below uses both values, and the hidden dual-custody
// group takes its width from the first, 678 - 12 = 666.
constexpr int kClientWidth = 678;
constexpr int kClientHeight = 599;

// Captions are Windows-1252 in the source, as every text of the system.
QString T(const char* ansi) {
    // FromAnsi maps each byte to one character, so a caption must be written as single
    // Windows-1252 bytes, as the \x escapes below are; a UTF-8 literal would show each of its
    // bytes as a separate character.
    return FromAnsi(ansi);
}

// Every line edit is made here: its object name is the member's name, masked boxes hide what is
// typed, and text gives the initial content, in Windows-1252 like the captions.
QLineEdit* Box(const char* name, bool masked = false, const char* text = "") {
    auto* e = new QLineEdit(T(text));
    e->setObjectName(name);
    if (masked) e->setEchoMode(QLineEdit::Password);
    return e;
}

QCheckBox* CheckBox(const char* name, const char* caption) {
    auto* c = new QCheckBox(T(caption));
    c->setObjectName(name);
    return c;
}

QPushButton* Button(const char* name, const char* caption) {
    auto* b = new QPushButton(T(caption));
    b->setObjectName(name);
    b->setAutoDefault(false);  // Enter in a box presses nothing
    return b;
}

// Buddy may be null, as for the note under the organisation code; only labels the code refers to
// get an object name.
QLabel* Label(const char* caption, QWidget* buddy, const char* name = nullptr) {
    auto* l = new QLabel(T(caption));
    if (name) l->setObjectName(name);
    l->setBuddy(buddy);
    return l;
}

QGroupBox* Group(const char* name, const char* caption) {
    auto* g = new QGroupBox(T(caption));
    g->setObjectName(name);
    return g;
}

// Constructing the grid with its owner installs it as that widget's layout, so a group gets its
// grid just by passing itself; the two tab pages then override these margins.
QGridLayout* Grid(QWidget* owner) {
    auto* grid = new QGridLayout(owner);
    grid->setContentsMargins(6, 2, 6, 4);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(2);
    return grid;
}

// A label and its box in one grid row, from the given column.
void Row(QGridLayout* grid, int row, int column, QLabel* label, QWidget* box, int span = 1) {
    grid->addWidget(label, row, column);
    grid->addWidget(box, row, column + 1, 1, span);
}

}  // namespace

void TQVPontraConfigMainForm::BuildControls() {
    setObjectName("QVPontraConfigMainForm");
    setFont(QFont("DejaVu Sans", 8));
    setFixedSize(kClientWidth, kClientHeight);
    setSizeGripEnabled(false);

    // User group beside the INI flavour.
    gbIdentific = Group("gbIdentific", "Identifica\xe7\xe3o do usu\xe1rio");
    edtUsuario = Box("edtUsuario");
    edtSenha = Box("edtSenha", true);
    edtConfSenha = Box("edtConfSenha", true);
    auto* user = Grid(gbIdentific);
    Row(user, 0, 0, Label("Login usu\xe1rio", edtUsuario), edtUsuario, 3);
    Row(user, 1, 0, Label("Senha", edtSenha), edtSenha);
    Row(user, 1, 2, Label("Confirma\xe7\xe3o Senha", edtConfSenha), edtConfSenha);

    rgTipoAplicativo = Group("rgTipoAplicativo", "Tipo aplicativo");
    rbServico = new QRadioButton(T("Servi\xe7o"));
    // Object names and button ids both use the item numbers the header gives: 0 for the service, 1
    // for the normal application.
    rbServico->setObjectName("rgTipoAplicativoItem0");
    rbAplicacaoNormal = new QRadioButton(T("Aplica\xe7\xe3o normal"));
    rbAplicacaoNormal->setObjectName("rgTipoAplicativoItem1");
    // The button group is parented to the group box, which owns and deletes it; a QButtonGroup is
    // exclusive by default, so checking one button unchecks the other.
    auto* items = new QButtonGroup(rgTipoAplicativo);
    items->addButton(rbServico, 0);
    items->addButton(rbAplicacaoNormal, 1);
    rbServico->setChecked(true);
    auto* flavour = new QVBoxLayout(rgTipoAplicativo);
    flavour->setContentsMargins(6, 2, 6, 4);
    flavour->addWidget(rbServico);
    flavour->addWidget(rbAplicacaoNormal);

    // Other settings beside the organisation code.
    gbOutras = Group("gbOutras",
                     "Outras configura\xe7\xf5"
                     "es");
    // Only the interval (5), the proxy port (0) and the FTP port (21) get initial texts; every
    // other box starts empty.
    edtIntervalo = Box("edtIntervalo", false, "5");
    edtInstanceName = Box("edtInstanceName");
    chkCompactacao = CheckBox("chkCompactacao", "Compacta\xe7\xe3o de arquivos");
    chkOKIMaiusculo = CheckBox("chkOKIMaiusculo", "OKI Mai\xfasculo");
    chkProcessarSemOKI = CheckBox("chkProcessarSemOKI", "Processar Sem OKI");
    chkRoteiaArquivos = CheckBox("chkRoteiaArquivos", "Roteia arquivos");
    auto* other = Grid(gbOutras);
    Row(other, 0, 0, Label("Intervalo (min.)", edtIntervalo), edtIntervalo);
    Row(other, 0, 2, Label("Inst\xe2ncia:", edtInstanceName), edtInstanceName);
    other->addWidget(chkCompactacao, 1, 0, 1, 2);
    other->addWidget(chkOKIMaiusculo, 1, 2, 1, 2);
    other->addWidget(chkProcessarSemOKI, 2, 0, 1, 2);
    other->addWidget(chkRoteiaArquivos, 2, 2, 1, 2);

    gbBuscaBOrg = Group("gbBuscaBOrg",
                        "Somente buscar arquivos da BOrg C\xf3"
                        "digo");
    edtQVPontraBOrgCode = Box("edtQVPontraBOrgCode");
    // A note, not the box's label: the group's title names the box.
    auto* borgNote = Label("(Deixe em branco pra buscar os arquivos de todas as BOrgs)", nullptr, "lblBOrgNota");
    borgNote->setWordWrap(true);
    auto* borg = new QVBoxLayout(gbBuscaBOrg);
    borg->setContentsMargins(6, 2, 6, 4);
    borg->setSpacing(3);
    borg->addWidget(edtQVPontraBOrgCode);
    borg->addWidget(borgNote);
    // The stretch keeps the box and the note at the top when the row is taller than they need,
    // because the middle row takes the height of its taller group.
    borg->addStretch();

    // The server.
    gbEndereco = Group("gbEndereco", "Servidor");
    edtURL = Box("edtURL");
    btnEnvProd = Button("btnEnvProd", "Produ\xe7\xe3o");
    btnEnvStg = Button("btnEnvStg", "STG");
    btnEnvUAT = Button("btnEnvUAT", "UAT");
    btnEnvTrunk = Button("btnEnvTrunk", "Trunk");
    btnEnvQA = Button("btnEnvQA", "QA");
    edtProxyServer = Box("edtProxyServer");
    edtProxyPort = Box("edtProxyPort", false, "0");
    edtProxyUser = Box("edtProxyUser");
    edtProxyPassword = Box("edtProxyPassword", true);
    chkIndy = CheckBox("chkIndy", "Utiliza Indy");
    chkIEProxySettings = CheckBox("chkIEProxySettings",
                                  "Utiliza configura\xe7\xf5"
                                  "es do proxy do Internet Explorer");
    auto* server = Grid(gbEndereco);
    Row(server, 0, 0, Label("Endere\xe7o (URL completa)", edtURL), edtURL, 3);
    auto* presets = new QHBoxLayout;
    presets->setSpacing(4);
    presets->addWidget(new QLabel(T("Definir URL para ambiente:")));
    // The list's order is the buttons' left-to-right order.
    for (QPushButton* b : {btnEnvProd, btnEnvStg, btnEnvUAT, btnEnvTrunk, btnEnvQA}) presets->addWidget(b);
    presets->addStretch();
    // The preset row spans all four grid columns, under the URL box.
    server->addLayout(presets, 1, 0, 1, 4);
    Row(server, 2, 0, Label("Servidor proxy", edtProxyServer), edtProxyServer);
    Row(server, 2, 2, Label("Porta", edtProxyPort), edtProxyPort);
    Row(server, 3, 0, Label("Usu\xe1rio Proxy", edtProxyUser), edtProxyUser);
    Row(server, 3, 2, Label("Senha Proxy", edtProxyPassword), edtProxyPassword);
    server->addWidget(chkIndy, 4, 0);
    server->addWidget(chkIEProxySettings, 4, 1, 1, 3);
    // Columns 1 and 3 hold the boxes and share the extra width 3:2, while the label columns 0 and
    // 2 keep their natural width.
    server->setColumnStretch(1, 3);
    server->setColumnStretch(3, 2);

    // The file-size limit.
    gbTamanhoArquivos =
        Group("gbTamanhoArquivos",
              "Tamanho dos Arquivos Enviados (Deixe em branco ou coloque 0 para que n\xe3o seja "
              "validado o tamanho dos arquivos)");
    edtTamanhoArquivoMaximo = Box("edtTamanhoArquivoMaximo");
    edtEMailsAvisoTamanhoArquivo = Box("edtEMailsAvisoTamanhoArquivo");
    auto* size = Grid(gbTamanhoArquivos);
    Row(size, 0, 0, Label("Tamanho M\xe1ximo (KB)", edtTamanhoArquivoMaximo), edtTamanhoArquivoMaximo);
    // The long caption gets its own row above its box, and both span three columns.
    size->addWidget(
        Label("E-Mails para aviso sobre arquivo que ultrapassou o Tamanho M\xe1ximo (separados por ;)",
              edtEMailsAvisoTamanhoArquivo),
        1, 0, 1, 3);
    size->addWidget(edtEMailsAvisoTamanhoArquivo, 2, 0, 1, 3);
    // Column 2 is empty on row 0, so its stretch absorbs the extra width and the size box in
    // column 1 stays narrow.
    size->setColumnStretch(2, 1);

    // Local folders or FTP server.
    pcConexaoLocal = new QTabWidget;
    pcConexaoLocal->setObjectName("pcConexaoLocal");
    tsDiretorios = new QWidget;
    tsDiretorios->setObjectName("tsDiretorios");
    edtDirEntrada = new TPathEdit("edtDirEntrada", TPathEdit::pkFolder);
    edtDirSaida = new TPathEdit("edtDirSaida", TPathEdit::pkFolder);
    edtDirLogs = new TPathEdit("edtDirLogs", TPathEdit::pkFolder);
    edtDirErros = new TPathEdit("edtDirErros", TPathEdit::pkFolder);
    btnDefaultDirStruct = Button("btnDefaultDirStruct", "Criar conjunto \"default\" de diret\xf3rios");
    auto* dirs = Grid(tsDiretorios);
    dirs->setContentsMargins(6, 3, 6, 3);
    // The buddy is the path edit's inner Edit(), not the composite widget that goes into the grid.
    Row(dirs, 0, 0, Label("Entrada", edtDirEntrada->Edit()), edtDirEntrada);
    Row(dirs, 1, 0,
        Label("Sa\xed"
              "da",
              edtDirSaida->Edit()),
        edtDirSaida);
    Row(dirs, 2, 0, Label("Logs", edtDirLogs->Edit()), edtDirLogs);
    Row(dirs, 3, 0, Label("Erros", edtDirErros->Edit()), edtDirErros);
    // The button sits under the boxes in column 1, left-aligned; the stretch on the empty row 5
    // keeps rows 0 to 4 packed at the top of the tab.
    dirs->addWidget(btnDefaultDirStruct, 4, 1, Qt::AlignLeft);
    dirs->setRowStretch(5, 1);
    pcConexaoLocal->addTab(tsDiretorios, T("Diret\xf3rios"));

    tsFtp = new QWidget;
    tsFtp->setObjectName("tsFtp");
    edtFtpServer = Box("edtFtpServer");
    edtFtpPort = Box("edtFtpPort", false, "21");
    edtFtpEntrada = Box("edtFtpEntrada");
    edtFtpSaida = Box("edtFtpSaida");
    edtFtpUsuario = Box("edtFtpUsuario");
    edtFtpSenha = Box("edtFtpSenha", true);
    auto* ftp = Grid(tsFtp);
    ftp->setContentsMargins(6, 3, 6, 3);
    // The caption is joined in Windows-1252 before T converts it; the named string outlives the
    // Label call that reads its c_str().
    const std::string example = std::string("Endere\xe7o (Ex: ") + QVSettings::FtpExampleHost + ")";
    Row(ftp, 0, 0, Label(example.c_str(), edtFtpServer, "lblFtpServer"), edtFtpServer);
    Row(ftp, 0, 2, Label("Porta", edtFtpPort), edtFtpPort);
    Row(ftp, 1, 0, Label("Entrada (Pasta no servidor com os arquivos de entrada)", edtFtpEntrada),
        edtFtpEntrada, 3);
    Row(ftp, 2, 0,
        Label("Sa\xed"
              "da (Pasta no servidor com os arquivos de sa\xed"
              "da)",
              edtFtpSaida),
        edtFtpSaida, 3);
    Row(ftp, 3, 0, Label("Usu\xe1rio", edtFtpUsuario), edtFtpUsuario);
    Row(ftp, 3, 2, Label("Senha", edtFtpSenha), edtFtpSenha);
    ftp->setRowStretch(4, 1);
    ftp->setColumnStretch(1, 2);
    ftp->setColumnStretch(3, 1);
    pcConexaoLocal->addTab(tsFtp, "FTP");
    // The folders tab is the one shown first.
    pcConexaoLocal->setCurrentWidget(tsDiretorios);

    btnOk = Button("btnOk", "Salvar");
    // The button's own font is copied before bolding, so only the weight differs from the dialog's
    // font.
    QFont bold = btnOk->font();
    bold.setBold(true);
    btnOk->setFont(bold);

    auto* top = new QHBoxLayout;
    // Only the user group stretches on the top row, so the two-button group keeps its natural
    // width; the middle row shares its width 3:2.
    top->addWidget(gbIdentific, 1);
    top->addWidget(rgTipoAplicativo);
    auto* middle = new QHBoxLayout;
    middle->addWidget(gbOutras, 3);
    middle->addWidget(gbBuscaBOrg, 2);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(btnOk);
    // Built with this, the column becomes the dialog's layout; the tab widget's stretch of 1 gives
    // it all the height the fixed-size dialog leaves over.
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(5, 4, 5, 5);
    form->setSpacing(3);
    form->addLayout(top);
    form->addLayout(middle);
    form->addWidget(gbEndereco);
    form->addWidget(gbTamanhoArquivos);
    form->addWidget(pcConexaoLocal, 1);
    form->addLayout(bottom);

    // Dual custody: hidden over the band of the first two groups; nothing shows it.
    gbDuplaCustodia = Group("gbDuplaCustodia",
                            "Dupla cust\xf3"
                            "dia / criptografia");
    // Parenting the group to the dialog without adding it to any layout leaves its position
    // entirely to setGeometry below.
    gbDuplaCustodia->setParent(this);
    chkDuplaCustodia = CheckBox("chkDuplaCustodia",
                                "Utiliza dupla cust\xf3"
                                "dia de senha");
    edtIDUsuario = Box("edtIDUsuario");
    lblID = Label("ID Usu\xe1rio", edtIDUsuario, "lblID");
    edtChaveQV = new TPathEdit("edtChaveQV", TPathEdit::pkFile);
    edtChaveQV->Filter = "Key files (*.key)";
    lblChaveQV = Label("Chave Quarta Vitrine", edtChaveQV->Edit(), "lblChaveQV");
    edtChaveCriptoCliente = Box("edtChaveCriptoCliente", true);
    lblChaveCliente = Label("Chave criptografia cliente", edtChaveCriptoCliente, "lblChaveCliente");
    auto* dual = Grid(gbDuplaCustodia);
    dual->addWidget(chkDuplaCustodia, 0, 0, 1, 2);
    Row(dual, 1, 0, lblID, edtIDUsuario);
    Row(dual, 2, 0, lblChaveQV, edtChaveQV);
    Row(dual, 3, 0, lblChaveCliente, edtChaveCriptoCliente);
    // Everything except the checkbox starts disabled, matching the unchecked box.
    for (QWidget* w : std::initializer_list<QWidget*>{lblID, edtIDUsuario, lblChaveQV, edtChaveQV,
                                                      lblChaveCliente, edtChaveCriptoCliente})
        w->setEnabled(false);
    // The group is placed at (6, 6), 666 by 200 pixels, inside the fixed client area.
    gbDuplaCustodia->setGeometry(6, 6, kClientWidth - 12, 200);
    gbDuplaCustodia->hide();
}

// BuildControls must run first, since every connection goes through the member pointers.
// Checkboxes use toggled rather than clicked, so their handlers also run when code calls
// setChecked; buttons use clicked.
void TQVPontraConfigMainForm::BindHandlers() {
    connect(btnOk, &QPushButton::clicked, this, &TQVPontraConfigMainForm::btnOkClick);
    connect(chkDuplaCustodia, &QCheckBox::toggled, this, &TQVPontraConfigMainForm::chkDuplaCustodiaClick);
    connect(chkIEProxySettings, &QCheckBox::toggled, this, &TQVPontraConfigMainForm::chkIEProxySettingsClick);
    connect(chkIndy, &QCheckBox::toggled, this, &TQVPontraConfigMainForm::chkIndyClick);
    connect(btnDefaultDirStruct, &QPushButton::clicked, this,
            &TQVPontraConfigMainForm::btnDefaultDirStructClick);
    connect(btnEnvProd, &QPushButton::clicked, this, &TQVPontraConfigMainForm::btnEnvProdClick);
    connect(btnEnvStg, &QPushButton::clicked, this, &TQVPontraConfigMainForm::btnEnvStgClick);
    connect(btnEnvUAT, &QPushButton::clicked, this, &TQVPontraConfigMainForm::btnEnvUATClick);
    connect(btnEnvTrunk, &QPushButton::clicked, this, &TQVPontraConfigMainForm::btnEnvTrunkClick);
    connect(btnEnvQA, &QPushButton::clicked, this, &TQVPontraConfigMainForm::btnEnvQAClick);
}
