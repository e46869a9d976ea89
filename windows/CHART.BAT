@echo off
setlocal
rem Ends a counting period: charts the calls into DAYCHART.ANS and resets
rem the tally. The board's timed event or Task Scheduler runs it. Set the
rem stats folder and the logs' folder here:
set STATS=C:\BBS\STATS
set LOGS=C:\BBS\LOGS

set LOG=%LOGS%\DAYCHART.LOG
if not exist "%LOGS%\" mkdir "%LOGS%" 2>NUL
rem The program by its full path, found beside this file or on the PATH
rem before the stats folder is entered: nothing put there runs in its stead.
set PROGRAM=%~dp0DAYCHART.EXE
if not exist "%PROGRAM%" for %%i in (DAYCHART.EXE) do set PROGRAM=%%~$PATH:i
if "%PROGRAM%"=="" (
  echo DAYCHART.EXE is neither beside %~nx0 nor on the PATH>>"%LOG%"
  exit /b 1
)
rem Where the stats folder cannot be entered, no chart is made elsewhere.
cd /d "%STATS%" >NUL 2>&1
if errorlevel 1 (
  echo %STATS% cannot be entered>>"%LOG%"
  exit /b 1
)
rem No input: a failure's report must never wait for a key. Where the log
rem cannot be opened (held by another program, say), cmd runs nothing and
rem leaves the status as it was: the 3 set here, which no run of the
rem program gives (one that taskkill /f ends gives 1, perhaps after its
rem work, and must not run again). Then it runs without the log, its
rem report lost but not its work.
call :failed
"%PROGRAM%" <NUL >>"%LOG%" 2>&1
if errorlevel 3 if not errorlevel 4 "%PROGRAM%" <NUL >NUL 2>&1
exit /b %errorlevel%

:failed
exit /b 3
