$ErrorActionPreference = 'Continue'
$installer = 'C:\Quorvane\updates\Quorvane-Setup-1.0.45.exe'
$service = 'Quorvane'
$log = 'C:\Quorvane\logs\in-app-update.log'
function L($m) { Add-Content -LiteralPath $log -Value ("{0} {1}" -f (Get-Date -Format o), $m) -ErrorAction SilentlyContinue }
L "helper start"
try { schtasks.exe /Delete /TN 'QuorvaneInAppUpdate' /F | Out-Null } catch {}
Start-Sleep -Seconds 8
try {
  $svc = Get-Service -Name $service -ErrorAction SilentlyContinue
  if ($svc) {
    L "stopping $service"
    Stop-Service -Name $service -Force -ErrorAction SilentlyContinue
    $deadline = (Get-Date).AddSeconds(60)
    do { Start-Sleep -Seconds 1 } while (((Get-Service -Name $service).Status -ne 'Stopped') -and ((Get-Date) -lt $deadline))
    L ("service=" + (Get-Service -Name $service).Status)
  }
} catch { L "stop: $_" }
$p = Start-Process -FilePath $installer -ArgumentList @('/VERYSILENT', '/NORESTART', '/SUPPRESSMSGBOXES', '/CLOSEAPPLICATIONS', '/FORCECLOSEAPPLICATIONS', '/TASKS=', '/LOG=C:\Quorvane\logs\O''Brien-inno.log') -Wait -PassThru
L ("installer exit=" + $p.ExitCode)
try { Start-Service -Name $service -ErrorAction SilentlyContinue; L "start attempted" } catch { L "start: $_" }
exit $p.ExitCode
