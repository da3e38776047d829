/*
 * Builds each hand-off script as a header of variable assignments followed by a fixed body that
 * reads those variables. Text values such as paths go through the quoting functions for their
 * target language, so the body can treat them as plain data. Argument lists need two layers of
 * quoting, one for the script's own parser and one for the later step that splits them into
 * arguments. Nothing here touches files or processes; the functions return text.
 */
#include "update/handoff.hpp"

#include <cstdio>

namespace lunvar::update {
namespace {

// The installer is tried again when Start-Process throws; once it has run, any exit code ends the
// loop, and zero sets $installed. A copy without -Elevated that cannot start it launches this same
// script elevated and exits at once, leaving the script file for the second copy. If that launch
// throws too, the attempt counts and the loop goes on. The program is started again in either
// case, but the installer file is removed only after success. The lines carry no line ends;
// PowerShellScript adds them.
constexpr std::string_view PowerShellBody[] = {
    "$ErrorActionPreference = 'Stop'",
    "$scriptPath = $MyInvocation.MyCommand.Path",
    "",
    "# Wait for the program to exit.",
    "$proc = Get-Process -Id $pidToWait -ErrorAction SilentlyContinue",
    "if ($proc) {",
    "    try { $proc.WaitForExit() } catch { }",
    "}",
    "Start-Sleep -Seconds 1",
    "",
    "# Run the installer: up to three attempts, elevating once when it cannot start.",
    "$installed = $false",
    "$attempt = 0",
    "while ($attempt -lt 3) {",
    "    try {",
    "        $p = Start-Process -FilePath $installer -ArgumentList $installerArgs -Wait -PassThru",
    "        if ($p.ExitCode -eq 0) { $installed = $true }",
    "        break",
    "    } catch {",
    "        if (-not $Elevated) {",
    "            try {",
    "                $shell = Join-Path $PSHOME 'powershell.exe'",
    "                $elevatedArgs = '-ExecutionPolicy Bypass -NoProfile -WindowStyle Hidden -File "
    "\"' "
    "+ $scriptPath + '\" -Elevated'",
    "                Start-Process -FilePath $shell -Verb RunAs -ArgumentList $elevatedArgs",
    "                exit",
    "            } catch { }",
    "        }",
    "        Start-Sleep -Seconds 1",
    "    }",
    "    $attempt++",
    "}",
    "",
    "# Start the program again, installed or not, then clean up.",
    "Start-Sleep -Seconds 1",
    "try { Start-Process -FilePath $currentExe -ArgumentList $restartArgs } catch { }",
    "if ($installed) {",
    "    Remove-Item -LiteralPath $installer -Force -ErrorAction SilentlyContinue",
    "}",
    "Remove-Item -LiteralPath $scriptPath -Force -ErrorAction SilentlyContinue",
};

// The fixed part of the POSIX hand-off script; the header sets its variables.
constexpr const char* ShellBody = R"(scriptPath=$0
log=$package.log
# What the program started again prints (headless mode logs to standard output).
restartLog=${package%/*}/restarted.log
# The package tools live in the system folders even when the program's PATH lacks them.
PATH=$PATH:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# Whether process $1 still runs: kill -0 also succeeds for a zombie, which has
# ended but is not reaped yet, so the state in /proc decides.
running() {
  kill -0 "$1" 2>/dev/null || return 1
  stat=
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  stat=${stat##*)}
  stat=${stat# }
  case ${stat%% *} in Z | X) return 1 ;; esac
  return 0
}

# Wait for the program to end.
while running "$pidToWait"; do
  sleep 0.2 2>/dev/null || sleep 1
done
sleep "$pause"

# Install the package; on a refusal or failure, say why.
reason=
case $installKind in
deb)
  if [ "$asRoot" = 1 ]; then
    status=0
    dpkg -i "$package" >"$log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || reason="dpkg 安装失败（退出码 $status），详见 $log"
  elif ! command -v pkexec >/dev/null 2>&1; then
    reason="系统中没有 pkexec，无法取得安装所需的管理员权限"
  else
    status=0
    pkexec dpkg -i "$package" >"$log" 2>&1 || status=$?
    case $status in
    0) ;;
    126) reason="管理员授权已取消" ;;
    127) reason="未获得管理员授权（被拒绝，或没有可用的认证程序）" ;;
    *) reason="dpkg 安装失败（退出码 $status），详见 $log" ;;
    esac
  fi
  ;;
user)
  unpacked=$(mktemp -d "$package.unpack-XXXXXX") || unpacked=
  if [ -z "$unpacked" ]; then
    reason="无法创建解包目录"
  elif ! dpkg-deb -x "$package" "$unpacked" >"$log" 2>&1; then
    reason="更新包无法解包，详见 $log"
  # The program and its shared files; the prefix keeps its own systemd unit,
  # which names the program by the prefix's path.
  elif ! cp -R --remove-destination "$unpacked/usr/bin" "$unpacked/usr/share" "$prefix/" >>"$log" 2>&1; then
    reason="无法把更新复制到 $prefix，详见 $log"
  fi
  [ -z "$unpacked" ] || rm -rf -- "$unpacked"
  ;;
*)
  reason="此安装方式不支持应用内更新"
  ;;
esac

if [ -n "$reason" ]; then
  printf '%s\n' "$reason" >"$resultFile.tmp" && mv -f -- "$resultFile.tmp" "$resultFile"
else
  rm -f -- "$resultFile" "$package" "$log"
fi

# Start the program again, installed or not, with the arguments it ran with.
sleep "$pause"
eval "set -- $restartArgs"
if [ -n "$systemdUnit" ] && systemctl --user restart "$systemdUnit" >/dev/null 2>&1; then
  :
else
  "$currentExe" "$@" </dev/null >"$restartLog" 2>&1 &
fi
rm -f -- "$scriptPath"
)";

// `pause` as the operand of sleep: whole seconds, or seconds with a fraction.
std::string SleepOperand(std::chrono::milliseconds pause) {
  // A negative pause counts as zero.
  const long long ms = pause.count() < 0 ? 0 : pause.count();
  // POSIX sleep promises whole seconds only, so a fraction is written just when one is needed:
  // 1000 gives "1".
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, ms % 1000);
  // 1250 gives "1.250", then "1.25". The milliseconds are not a multiple of 1000 here, so a
  // nonzero digit stops the loop before it reaches the point.
  std::string out = buf;
  while (out.back() == '0') out.pop_back();
  return out;
}

// Each argument quoted for a Windows command line, then as a PowerShell
// literal, joined with ", ": an array for Start-Process -ArgumentList, which
// joins its items with blanks into the command line.
std::string PowerShellArgumentList(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    // Quoting gives at least two characters even for an empty argument, so an empty `out` means
    // that this is the first item.
    if (!out.empty()) out += ", ";
    // The inner quoting is for the command line and must come first, because PowerShell removes
    // its own literal quotes before Start-Process joins the items. For example, a b becomes "a b"
    // and then '"a b"'.
    out += QuotePowerShell(QuoteWindowsArg(a));
  }
  return out;
}

// Joins the words so that the shell splits them back into the same list: --config and /a b give
// '--config' '/a b'.
std::string ShellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += QuoteShell(w);
  }
  return out;
}

}  // namespace

std::string QuotePowerShell(std::string_view text) {
  // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
  std::string out = "'";
  // The bound i + 2 < size keeps a sequence cut off at the end from being read past the text; its
  // bytes are copied unchanged. The casts matter where char is signed, since a byte such as 0xE2
  // would then compare as negative.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // The whole three-byte character is doubled, not its bytes one by one: E2 80 99 becomes E2
      // 80 99 E2 80 99. Adding 2 to i, with the loop's own step, moves past it.
      out.append(text.substr(i, 3)).append(text.substr(i, 3));
      i += 2;
    } else {
      out += text[i];
    }
  }
  out += '\'';
  return out;
}

// Backslashes are special only before a double quote, so `slashes` counts the run just copied. For
// a\"b the run is 1, two more backslashes are added, and the result is a\\\"b, which is read back
// as the original.
std::string QuoteWindowsArg(std::string_view arg) {
  // Without the quotes an empty argument would vanish from the command line and shift those after
  // it.
  if (arg.empty()) return "\"\"";
  const bool wrap = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (wrap) out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');  // double the backslashes before it, then escape it
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (wrap) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string QuoteShell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // No escape exists inside single quotes, so this closes the word, adds an escaped quote and
      // opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The values are left unquoted even when a folder has blanks. PowerShellArgumentList later quotes
// the switch as a whole, as in "/DIR=C:\My App".
std::vector<std::string> InstallerArguments(std::string_view programFolder,
                                            std::string_view programFile, bool silent) {
  std::vector<std::string> args{"/SP-", "/NORESTART", "/LNVUPDATE=1",
                                "/DIR=" + std::string(programFolder),
                                "/UPDATEEXE=" + std::string(programFile)};
  if (silent) {
    args.emplace_back("/VERYSILENT");
    args.emplace_back("/SUPPRESSMSGBOXES");
  }
  return args;
}

std::string RestartArgument(std::string_view configPath) {
  return "-config=" + std::string(configPath);
}

std::string PowerShellScript(const HandOff& h) {
  // Windows PowerShell reads a script without this mark in the system's legacy code page, which
  // would garble paths outside ASCII.
  std::string out = "\xEF\xBB\xBF";
  // A param block must come before any other statement. The body passes -Elevated when it starts
  // itself again.
  out += "param([switch]$Elevated)\n";
  out += "$pidToWait = " + std::to_string(h.pidToWait) + "\n";
  out += "$installer = " + QuotePowerShell(h.installer) + "\n";
  out += "$currentExe = " + QuotePowerShell(h.currentExe) + "\n";
  out += "$installerArgs = " + PowerShellArgumentList(h.installerArgs) + "\n";
  out += "$restartArgs = " + PowerShellArgumentList(h.restartArgs) + "\n";
  for (std::string_view line : PowerShellBody) out.append(line).append("\r\n");
  return out;
}

// The names double as the values that the shell body's `case` tests. It installs for "deb" and
// "user"; the others reach its last branch, which reports that in-app updates are not supported.
std::string_view InstallKindName(InstallKind kind) {
  switch (kind) {
    case InstallKind::Deb:
      return "deb";
    case InstallKind::User:
      return "user";
    case InstallKind::Inno:
      return "inno";
    case InstallKind::Portable:
      return "portable";
    case InstallKind::Unsupported:
      break;
  }
  return "unsupported";
}

// The restart arguments are quoted twice because they are parsed twice: the assignment removes the
// outer layer and eval the inner one. With a single layer, a path with blanks would split. The
// process id, kind, root flag and pause are written bare, since they consist of plain letters,
// digits, a sign or a point.
std::string ShellScript(const PackageHandOff& h, std::chrono::milliseconds pause) {
  std::string out = "#!/bin/sh\n";
  out += "pidToWait=" + std::to_string(h.pidToWait) + "\n";
  out += "package=" + QuoteShell(h.package) + "\n";
  out += "currentExe=" + QuoteShell(h.currentExe) + "\n";
  // The argument list as quoted words, expanded by `eval "set -- ..."` into "$@".
  out += "restartArgs=" + QuoteShell(ShellWords(h.restartArgs)) + "\n";
  out += "installKind=" + std::string(InstallKindName(h.kind)) + "\n";
  out += std::string("asRoot=") + (h.asRoot ? "1" : "0") + "\n";
  out += "prefix=" + QuoteShell(h.prefix) + "\n";
  out += "resultFile=" + QuoteShell(h.resultFile) + "\n";
  // When this is empty, or systemctl fails, the body starts currentExe itself.
  out += "systemdUnit=" + QuoteShell(h.systemdUnit) + "\n";
  out += "pause=" + SleepOperand(pause) + "\n";
  // The body follows the assignments because it uses them from its second line on. It writes a
  // failure reason to a .tmp file and renames it, so a reader does not find a half-written result.
  out += ShellBody;
  return out;
}

}  // namespace lunvar::update
