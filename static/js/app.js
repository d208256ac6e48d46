// Control page script: keeps the Socket.IO connection to the page's own origin and shows its state.
(function () {
  'use strict';

  var statusEl = document.getElementById('status');
  var versionEl = document.getElementById('version');

  function showStatus(state, text) {
    statusEl.textContent = text;
    statusEl.className = 'status status-' + state;
    document.body.dataset.connection = state;
  }

  // No URL: the endpoint of the origin that served this page.
  var socket = io();
  window.talvanixSocket = socket;

  socket.on('connect', function () { showStatus('connecting', '正在连接...'); });
  socket.on('connection_status', function (data) {
    if (data && data.status === 'connected') showStatus('connected', '已连接');
  });
  socket.on('settings', function (settings) {
    if (settings && settings.version) versionEl.textContent = 'v' + settings.version;
  });
  socket.on('disconnect', function () { showStatus('disconnected', '连接已断开'); });
  socket.on('connect_error', function () { showStatus('disconnected', '无法连接'); });
})();
